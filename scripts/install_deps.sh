#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests and demo need, if missing.
set -euo pipefail

packages=(cmake make g++ clang libclang-rt-14-dev nlohmann-json3-dev libgtest-dev libgmock-dev
          libbenchmark-dev libssl-dev openssl pkg-config libcpp-httplib-dev python3 libjs-chart.js
          chromium libc-ares-dev)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
