#!/usr/bin/env bash
# Installs what is missing, builds, and runs the miner.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/src/palvoren" -o stratum+tcp://127.0.0.1:3333 -u demo.worker -p demo-password
