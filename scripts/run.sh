#!/usr/bin/env bash
# Installs what is missing, builds, and mines against the bundled local test
# pool on 127.0.0.1 for DEMO_SECONDS (default 60) or until Ctrl-C. The pool's
# verdict on every share is shown with a [pool] prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
BUILD_TARGET=palvoren scripts/build.sh >/dev/null

seconds=${DEMO_SECONDS:-60}
pool_log=$(mktemp)
cleanup() {
  pkill -P $$ 2>/dev/null || true
  wait 2>/dev/null || true
  grep -h SUMMARY "$pool_log" | sed 's/^/[pool] /' || true
  rm -f "$pool_log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Low difficulty: a CPU finds a share every second or two.
python3 tools/test_pool.py --port 0 --difficulty 0.01 --job-interval 20 --block-interval 45 >"$pool_log" &
for _ in $(seq 100); do grep -q LISTENING "$pool_log" && break; sleep 0.1; done
port=$(sed -n 's/^LISTENING 127.0.0.1:\([0-9]*\)$/\1/p' "$pool_log")
[ -n "$port" ] || { echo "the test pool did not start" >&2; exit 1; }

tail -n +1 -f "$pool_log" | grep --line-buffered -E '^SHARE' | sed -u 's/^/[pool] /' &
"${BUILD_DIR:-build}/src/palvoren" -o "stratum+tcp://127.0.0.1:$port" -u demo.worker -p demo-password \
  --stats-interval 5 &
miner=$!
sleep "$seconds" &
wait -n "$miner" $! || true
