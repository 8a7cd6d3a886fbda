#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Extra arguments go to CMake's configure step;
# BUILD_TARGETS="update corvela-sign" builds only those. Compiles through ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/ccache.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${CCACHE_LAUNCHER[@]}" "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
