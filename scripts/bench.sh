#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks and runs them: nonces per
# second for every hashing engine this CPU supports, the textbook loop, and
# OpenSSL's SHA-256 compression rate as the yardstick. Arguments go to the
# benchmark program, e.g. --benchmark_repetitions=5.
#
# BENCH_COMPILERS="clang++ g++" builds with each compiler (into
# build-bench-<compiler>/) and runs the builds in turn, BENCH_ROUNDS times
# (default 1), so that whatever else loads the machine falls on all alike.
#
# On AArch64 (Debian 12 arm64, e.g. a Raspberry Pi 5 or a Graviton or Ampere
# server) it runs as it is, natively: the engines there are armsha2, neon
# and generic, and OpenSSL's yardstick uses its own SHA-2 instructions. The
# first line names the machine, so that results from several can be told
# apart; pin to one core (taskset -c 1 scripts/bench.sh) on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh test
model=$(grep -m1 -E '^(model name|Model|CPU part)' /proc/cpuinfo | cut -d: -f2- || true)
echo "== $(uname -m),${model:- unknown CPU}, $(nproc) cores"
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
