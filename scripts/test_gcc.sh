#!/usr/bin/env bash
# The g++ build on this machine: the miner (every layer, warnings as errors)
# and the tests of the hashing engines, whose instruction-set files only a
# native build compiles; runs those tests. scripts/test_aarch64.sh with its
# default preset cross-compiles every other test with the same g++ release.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-gcc}
scripts/install_deps.sh test
CXX=g++ cmake --preset release -B "$build_dir" -DPALVOREN_WERROR=ON -DPALVOREN_BUILD_TESTS=ON
cmake --build "$build_dir" -j"$(nproc)" --target palvoren sha256_test share_target_test scan_engine_test nonce_scanner_test
# Tests of binaries not built here show as *_NOT_BUILT; the integration
# suites run in the other stages.
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --no-tests=error -E '^(integration_|test_pool$)|_NOT_BUILT$'
