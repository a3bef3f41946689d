#!/usr/bin/env bash
# Configures the release preset into build/ (or $BUILD_DIR) and builds it
# (or only $BUILD_TARGET). Warnings are errors here, as in CI. Both compilers
# build equally fast engines; the default is clang, and CI builds with g++ as
# well (CXX=g++ picks g++).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
export CXX=${CXX:-clang++}
cmake --preset release -B "$build_dir" -DPALVOREN_WERROR=ON "$@"
cmake --build "$build_dir" -j"$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
