# Cross build for AArch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch libraries
# (libgtest-dev:arm64, libssl-dev:arm64; scripts/install_aarch64_deps.sh).
# The tests run under user-mode QEMU: -cpu max has Advanced SIMD and the
# SHA-2 instructions, so every AArch64 engine is exercised.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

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

# The loader and C library of the cross toolchain; the multiarch libraries
# (libcrypto) are found through the host's /usr/lib/aarch64-linux-gnu.
find_program(PALVOREN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PALVOREN_QEMU_AARCH64} -cpu max -L /usr/aarch64-linux-gnu)
