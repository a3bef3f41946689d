#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) into build-fuzz/ (or $FUZZ_BUILD_DIR),
# replays the saved crash inputs and seeds, then fuzzes each target for the
# given number of seconds (default 30), one target a core. New inputs found go to
# build-fuzz/corpus/, crashes to build-fuzz/crashes/; fuzz/ is never written.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(fuzz_receive fuzz_notify_job fuzz_hex fuzz_block_template fuzz_connection_input fuzz_sv2_frames fuzz_http_response)

scripts/install_deps.sh test
# A tree configured with the fuzz targets already (the asan tree of
# scripts/sanitizers.sh with PALVOREN_ASAN_FUZZ=ON) is built as it is.
if ! grep -qx 'PALVOREN_BUILD_FUZZ:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  cmake --preset fuzz -B "$build_dir" -DPALVOREN_WERROR=ON
fi
cmake --build "$build_dir" -j"$(nproc)" --target palvoren_fuzz_targets

# A smaller quarantine than the default 256 MB: still far more than one input
# frees, and it makes fuzz_receive about 1.6 times faster.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=32}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# $1 target: its saved inputs, then fuzzing. Its lines go to build_dir/TARGET.summary.
fuzz_target() {
  local target=$1
  local binary="$build_dir/fuzz/$target"
  local corpus="$build_dir/corpus/$target"
  local crashes="$build_dir/crashes/$target"
  local dict
  mkdir -p "$corpus" "$crashes"
  case "$target" in
    fuzz_hex | fuzz_connection_input | fuzz_sv2_frames) dict=() ;;
    fuzz_http_response) dict=(-dict=fuzz/http.dict) ;;
    fuzz_block_template) dict=(-dict=fuzz/block_template.dict) ;;
    *) dict=(-dict=fuzz/stratum.dict) ;;
  esac

  # Every input that ever crashed, and the seeds, run once each: all must pass.
  local saved=() dir
  for dir in "fuzz/regressions/$target" "fuzz/corpus/$target"; do
    [ -d "$dir" ] && saved+=("$dir"/*)
  done
  echo "== $target: running ${#saved[@]} saved inputs"
  if [ ${#saved[@]} -gt 0 ] && ! "$binary" "${saved[@]}" >"$build_dir/$target.saved.log" 2>&1; then
    tail -n 60 "$build_dir/$target.saved.log"
    echo "== $target: FAILED on a saved input"
    return 1
  fi

  echo "== $target: fuzzing for ${seconds}s"
  # Inputs stay short for speed; long lines come from fuzz_receive's runs and
  # the longer seeds were run whole above.
  if "$binary" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "${dict[@]}" -artifact_prefix="$crashes/" \
       "$corpus" "fuzz/corpus/$target" >"$build_dir/$target.log" 2>&1; then
    grep -E "^(Done [0-9]+ runs|stat::(number_of_executed_units|average_exec_per_sec))" "$build_dir/$target.log" || true
    echo "== $target: no crash"
  else
    tail -n 60 "$build_dir/$target.log"
    echo "== $target: CRASHED; the input is in $crashes/ (keep it in fuzz/regressions/$target/)"
    return 1
  fi
}

# One target a core (libFuzzer runs on one thread); each target's lines are
# printed together once all are done.
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
    wait -n || true
  done
  rm -f "$build_dir/$target.failed"
  { fuzz_target "$target" || touch "$build_dir/$target.failed"; } >"$build_dir/$target.summary" 2>&1 &
done
wait
passed=0
failed=0
for target in "${targets[@]}"; do
  cat "$build_dir/$target.summary"
  if [ -e "$build_dir/$target.failed" ]; then
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
