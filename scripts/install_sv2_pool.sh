#!/usr/bin/env bash
# Installs the reference Stratum V2 pool (crate pool_sv2, pinned) with cargo into ROOT
# (default ~/.cache/palvoren/sv2-pool), for the SV2 acceptance tests: ROOT/bin/pool_sv2.
# A build takes many minutes, so it is skipped when the pinned version is already there.
# Its build runs Cap'n Proto's compiler on schemas that import its standard ones (Debian's
# capnproto and libcapnp-dev), installed here when missing.
#   scripts/install_sv2_pool.sh [ROOT]
set -euo pipefail

version=0.7.0
root="${1:-${HOME}/.cache/palvoren/sv2-pool}"

# One install at a time: CI starts one in the background early, and the test
# command's own waits for it here, then finds the pool there.
mkdir -p "$root"
exec 9>"$root/.install.lock"
if ! flock -w 5400 9; then
  echo "install_sv2_pool: another install into $root held its lock for 90 minutes" >&2
  exit 1
fi

# cargo records what it installed in ROOT/.crates.toml: "pool_sv2 0.7.0 (registry+...)".
if [ -x "$root/bin/pool_sv2" ] && grep -qF "\"pool_sv2 $version " "$root/.crates.toml" 2>/dev/null; then
  echo "pool_sv2 $version already in $root"
  exit 0
fi

command -v cargo >/dev/null || { echo "install_sv2_pool: cargo is needed (Rust >= 1.88)" >&2; exit 1; }

missing=()
for package in capnproto libcapnp-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The build shares the machine: lowest priority, and the cargo default of one job per core.
# A test peer needs no optimiser: unoptimised, the build takes about a third
# of the CPU time (4 CPU-minutes instead of 13), and the suite runs as fast.
CARGO_PROFILE_RELEASE_OPT_LEVEL=0 nice -n 19 cargo install pool_sv2 --version "$version" --locked --root "$root"
echo "pool_sv2 $version installed in $root"
