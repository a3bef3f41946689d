#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh test
# The reference Stratum V2 pool the SV2 suite mines at: built once with cargo
# (several minutes), skipped when its pinned version is there.
scripts/install_sv2_pool.sh
scripts/build.sh -DPALVOREN_BUILD_TESTS=ON
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)"
