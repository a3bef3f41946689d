#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks and runs them: nonces per
# second for every hashing engine this CPU supports, the textbook loop, and
# OpenSSL's SHA-256 compression rate as the yardstick. Arguments go to the
# benchmark program, e.g. --benchmark_repetitions=5.
#
# BENCH_COMPILERS="clang++ g++" builds with each compiler (into
# build-bench-<compiler>/) and runs the builds in turn, BENCH_ROUNDS times
# (default 1), so that whatever else loads the machine falls on all alike.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
read -r -a compilers <<<"${BENCH_COMPILERS:-clang++}"
for cxx in "${compilers[@]}"; do
  CXX=$cxx BUILD_DIR=build-bench-$cxx BUILD_TARGET=scan_bench scripts/build.sh -DPALVOREN_BUILD_BENCH=ON >/dev/null
done
for round in $(seq "${BENCH_ROUNDS:-1}"); do
  for cxx in "${compilers[@]}"; do
    echo "== $cxx, round $round"
    "build-bench-$cxx/bench/scan_bench" "$@"
  done
done
