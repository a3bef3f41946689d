#!/usr/bin/env bash
# Installs what the AArch64 cross build and its emulated tests need, if
# missing: Debian's cross compiler, user-mode QEMU and the test pool's Python
# for the build machine; the miner's libraries and GoogleTest for arm64
# through Debian multiarch (nlohmann-json is header-only, for every
# architecture). A multiarch package must match the version of its amd64
# twin, so apt-get may bring that up to date too.
set -euo pipefail

packages=(cmake make python3 pkg-config nlohmann-json3-dev g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
          qemu-user openssl libgtest-dev:arm64 libssl-dev:arm64 libc-ares-dev:arm64 libcpp-httplib-dev:arm64)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
dpkg --print-foreign-architectures | grep -qx arm64 || "${as_root[@]}" dpkg --add-architecture arm64
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
