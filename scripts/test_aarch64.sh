#!/usr/bin/env bash
# The AArch64 port under emulation: installs the cross compiler, user-mode
# QEMU and the arm64 libraries if missing, cross-builds the aarch64 preset
# with g++ (or $PRESET: aarch64-clang, clang --target with the same libraries,
# about twice as fast to build) (every layer, the miner and the tests) into
# the preset's folder (or $BUILD_DIR)
# and runs under qemu-aarch64 the unit tests, the miner against the test pool
# (integration_miner_pool) and --benchmark, which must choose armsha2
# (integration_benchmark). The CPU model (max) has the SHA-2 instructions;
# the dispatch without them is tested by hiding the extension
# (scan_engine_without_sha2). The unit tests that hash against the clock or
# start an AArch64 program of their own are left out by the preset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_aarch64_deps.sh
preset=${PRESET:-aarch64}
build_dir=${BUILD_DIR:-build-$preset}
cmake --preset "$preset" -B "$build_dir" -DPALVOREN_WERROR=ON
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
