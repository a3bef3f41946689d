#!/usr/bin/env bash
# Installs what the build needs, builds the miner, and mines against the
# bundled local test pool on 127.0.0.1 for DEMO_SECONDS (default 60) or until
# Ctrl-C. The console is the quiet one a miner is left with (share verdicts,
# connection events, summaries), with the pool's verdict on every share
# beside it under a [pool] prefix, and the dashboard is served on a free
# loopback port. DEMO_VERBOSE=1 shows the whole protocol log instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh build
echo "Building the miner..." >&2
BUILD_TARGET=palvoren scripts/build.sh -DPALVOREN_BUILD_TESTS=OFF >/dev/null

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

api_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
console=(-q --summary-interval 15)
[ "${DEMO_VERBOSE:-0}" = 1 ] && console=(--stats-interval 5)
echo "Open http://127.0.0.1:$api_port/ to watch"

tail -n +1 -f "$pool_log" | grep --line-buffered -E '^SHARE' | sed -u 's/^/[pool] /' &
"${BUILD_DIR:-build}/src/palvoren" -o "stratum+tcp://127.0.0.1:$port" -u demo.worker -p demo-password \
  --api "127.0.0.1:$api_port" "${console[@]}" &
miner=$!
sleep "$seconds" &
wait -n "$miner" $! || true
