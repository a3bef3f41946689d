#!/usr/bin/env bash
# Builds the asan preset (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# into build-asan/ and runs the whole test suite, then the tsan preset into
# build-tsan/, where it builds the miner and the tests that run on more than
# one thread (the palvoren_threaded_tests target) and runs those and the
# end-to-end suites. Tests that start the miner start the sanitized one. With PALVOREN_ASAN_FUZZ=ON the asan tree also builds the
# fuzz targets (its libraries then carry the fuzzer's coverage too), so that
# scripts/fuzz.sh can run them from build-asan/ instead of building its own.
# Python-only tests (the test pool's own, the layer check's) have nothing
# instrumented and run in the plain build only.
#
# Reports go to files, not only to stderr: the integration tests capture the
# miner's stderr and kill it at the end, so a report there would otherwise
# pass unseen. Any report file fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install_deps.sh test

# $1 preset (builds into build-$1/), $2 sanitizers, $3 options variable name, $4 options,
# $5 more configure options (one word), $6 targets to build (all when empty),
# then ctest arguments.
run_sanitized() {
  local preset=$1 sanitizers=$2 options_name=$3 options=$4 configure_option=$5 targets=$6
  shift 6
  local dir=build-$preset
  local start=$SECONDS reports="$PWD/$dir/sanitizer-reports"
  cmake --preset "$preset" -DPALVOREN_WERROR=ON $configure_option
  cmake --build "$dir" -j"$jobs" ${targets:+--target $targets}
  # integration_sv2 mines at the reference pool. Under CI its build may still
  # be running in the background, started before this script: this waits for it.
  scripts/install_sv2_pool.sh
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  env "$options_name=$options:log_path=$reports/report" \
      UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/report" \
      PALVOREN_BINARY="$PWD/$dir/src/palvoren" PALVOREN_TEST_SLOWDOWN=4 \
      ctest --test-dir "$dir" --output-on-failure -j"$jobs" --no-tests=error "$@" || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    for report in "$reports"/report*; do
      echo "---- $report"
      cat "$report"
    done
    echo "$sanitizers: sanitizer reports above"
    status=1
  fi
  echo "$sanitizers: build and tests took $((SECONDS - start)) s"
  return "$status"
}

status=0
# Freed memory waits in ASan's quarantine (256 MB by default) before reuse;
# at 16 MB the status API's memory bound under a flood of refused requests
# (64 MB) measures the miner rather than the sanitizer, which at 32 MB came
# within a few hundred kilobytes of it.
python_only='^(test_pool|check_layers_script)$'
run_sanitized asan address,undefined ASAN_OPTIONS \
  "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:quarantine_size_mb=16" \
  "-DPALVOREN_BUILD_FUZZ=${PALVOREN_ASAN_FUZZ:-OFF}" "" -E "$python_only" || status=1
# The tests not built here show as *_NOT_BUILT, and the engine dispatch cases
# run a binary not built here.
run_sanitized tsan thread TSAN_OPTIONS "second_deadlock_stack=1" "" "palvoren palvoren_threaded_tests" \
  -E "$python_only|_NOT_BUILT\$|^scan_engine_without_" || status=1
exit "$status"
