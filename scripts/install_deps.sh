#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for one of two sets:
#   build  what building the miner and running the demo need (the default of
#          scripts/run.sh): compiler, CMake, the libraries the miner links,
#          Python for the test pool and the build's layer check;
#   test   the build set and everything the tests need besides (GoogleTest,
#          Google Benchmark, the sanitizer runtime, Chromium for the
#          dashboard test, Cap'n Proto for building the reference Stratum V2
#          pool); what scripts/test.sh and CI ask for.
# Without an argument it installs the test set.
set -euo pipefail

build_packages=(cmake make clang python3 pkg-config nlohmann-json3-dev libssl-dev libcpp-httplib-dev
                libc-ares-dev libjs-chart.js)
test_packages=(g++ libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev openssl chromium
               python3-cryptography capnproto libcapnp-dev)

case "${1:-test}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
