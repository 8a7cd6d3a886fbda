#!/usr/bin/env bash
# Builds with ThreadSanitizer into build-tsan/ (or $BUILD_DIR) and runs the tests of the task
# framework and the file operations under it. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-tsan}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELA_TSAN=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
# Debian's Qt is not built with the sanitizer and synchronises through futexes that it cannot see;
# accesses made inside Qt's own calls are therefore not checked. Our code still is, and every
# report fails its test (exit status 66).
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 ${TSAN_OPTIONS:-}"
cd "$BUILD_DIR"
ctest --output-on-failure -L 'tasks|fileops' "$@"
