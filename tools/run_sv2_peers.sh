#!/usr/bin/env bash
# Starts tools/sv2_template_provider.py and the reference SV2 pool on free loopback ports,
# waits until the pool has taken the first template, and prints the URL a miner takes:
#   stratum2+tcp://127.0.0.1:PORT/AUTHORITY_PUBKEY
# Both run until Ctrl-C (or SIGTERM); their output is kept in DIR.
#   tools/run_sv2_peers.sh [DIR]
# POOL_SV2 is the pool binary (default: where scripts/install_sv2_pool.sh puts it);
# TP_ARGS are more options for the Template Provider, e.g. TP_ARGS="--bits 1d00ffff".
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
pool_bin="${POOL_SV2:-${HOME}/.cache/palvoren/sv2-pool/bin/pool_sv2}"
dir="${1:-$(mktemp -d /tmp/sv2-peers.XXXXXX)}"
startup_seconds=60
mkdir -p "$dir"
[ -x "$pool_bin" ] || { echo "run_sv2_peers: no pool at $pool_bin (run scripts/install_sv2_pool.sh)" >&2; exit 1; }

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

# Waits for a line matching $2 in file $1; prints it.
wait_for_line() {
  local deadline=$((SECONDS + startup_seconds))
  while [ $SECONDS -lt $deadline ]; do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "run_sv2_peers: no '$2' in $1 within ${startup_seconds}s" >&2
  return 1
}

# shellcheck disable=SC2086
python3 -u "$here/sv2_template_provider.py" --port 0 ${TP_ARGS:-} >"$dir/tp.out" 2>&1 &
pids+=($!)
tp_port="$(wait_for_line "$dir/tp.out" '^LISTENING ' | sed 's/.*://')"
tp_authority="$(wait_for_line "$dir/tp.out" '^AUTHORITY ' | cut -d' ' -f2)"

pool_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
url="$(python3 "$here/sv2_pool_config.py" --out "$dir/pool.toml" --pool-port "$pool_port" --tp-port "$tp_port" \
       --tp-authority "$tp_authority")"

"$pool_bin" -c "$dir/pool.toml" >"$dir/pool.out" 2>&1 &
pids+=($!)
wait_for_line "$dir/tp.out" '^PREVHASH ' >/dev/null
wait_for_line "$dir/pool.out" 'SetNewPrevHash' >/dev/null
echo "Template Provider 127.0.0.1:$tp_port, pool 127.0.0.1:$pool_port, output in $dir"
echo "$url"
wait -n "${pids[@]}"
echo "run_sv2_peers: a peer exited, see $dir" >&2
exit 1
