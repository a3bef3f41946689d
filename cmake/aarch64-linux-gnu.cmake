# Cross build for AArch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch libraries
# (scripts/install_aarch64_deps.sh).
# The tests and the miner run under user-mode QEMU: -cpu max has Advanced
# SIMD and the SHA-2 instructions, so every AArch64 engine is exercised.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# g++ by default; with CMAKE_CXX_COMPILER=clang++ (the aarch64-clang preset)
# clang targets AArch64 and links with the same cross toolchain.
if(CMAKE_CXX_COMPILER MATCHES "clang")
  set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
else()
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()

# Programs (python3 for the layer check) from the build machine; libraries,
# headers and CMake packages from the arm64 multiarch folders, whose
# header-only and architecture-independent packages live under /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
# pkg-config (which FindOpenSSL asks first) must read the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The loader, C and C++ libraries of the cross toolchain, and the others
# (libssl, libcares, libcpp-httplib) from the multiarch folder. LD_LIBRARY_PATH keeps the loader from taking the C
# library of the multiarch libc6:arm64 (a different build than the loader)
# from the host's ld.so.cache: with that mix, threads never wake from a
# condition variable wait.
find_program(PALVOREN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(PALVOREN_QEMU_CPU max CACHE STRING "CPU model for qemu-aarch64 (max has the SHA-2 instructions)")
set(PALVOREN_EXPECTED_ENGINE armsha2 CACHE STRING "A hashing engine that CPU model must offer")
set(CMAKE_CROSSCOMPILING_EMULATOR ${PALVOREN_QEMU_AARCH64} -cpu ${PALVOREN_QEMU_CPU}
    -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
