#!/usr/bin/env bash
# Installs what the AArch64 cross build and its emulated tests need, if
# missing: Debian's cross compiler and user-mode QEMU for the build machine,
# and GoogleTest and OpenSSL for arm64 through Debian multiarch.
set -euo pipefail

packages=(cmake make python3 pkg-config nlohmann-json3-dev g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
          qemu-user libgtest-dev:arm64 libssl-dev:arm64)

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
