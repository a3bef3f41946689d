#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks into build-bench/ and runs
# them: nonces per second for every hashing engine this CPU supports, the
# textbook loop, and OpenSSL's SHA-256 compression rate as the yardstick.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
BUILD_DIR=build-bench BUILD_TARGET=scan_bench scripts/build.sh -DPALVOREN_BUILD_BENCH=ON >/dev/null
exec build-bench/bench/scan_bench "$@"
