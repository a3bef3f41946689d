#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh test
scripts/build.sh -DPALVOREN_BUILD_TESTS=ON
# Two tests a core: the end-to-end suites mostly wait on their peers.
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(( $(nproc) * 2 ))"
