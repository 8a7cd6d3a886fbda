#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite. Window tests start Xvfb themselves.
# Then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (scripts/asan.sh,
# build-asan/); CORVELA_SKIP_ASAN=1 leaves that out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh "$@"
BUILD_DIR=${BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-})
if [ "${CORVELA_SKIP_ASAN:-0}" != 1 ]; then
  BUILD_DIR=build-asan bash scripts/asan.sh ${CTEST_ARGS:-}
fi
