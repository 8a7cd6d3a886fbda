#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite under a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh "$@"
BUILD_DIR=${BUILD_DIR:-build}
source scripts/xvfb.sh
start_xvfb
trap stop_xvfb EXIT
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
