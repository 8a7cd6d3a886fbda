#!/usr/bin/env bash
# Builds with ThreadSanitizer into build-tsan/ (or $BUILD_DIR) and runs the tests of the task
# framework, the file operations, the downloads and the engine under it: the code that hands work
# to the thread pool and takes results back. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-tsan}
GROUPS_UNDER_TSAN=(tasks fileops download engine)
source scripts/lib/ccache.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELA_TSAN=ON "${CCACHE_LAUNCHER[@]}"
# Only those tests (and the programs they start) are built.
targets=(update)
for group in "${GROUPS_UNDER_TSAN[@]}"; do
  # Sub-folders too: tests/fileops/durable/ and the other rooms are labelled fileops/...
  while IFS= read -r src; do
    targets+=("$(basename "$src" .cpp)")
  done < <(find tests/"$group" -name 'tst_*.cpp' | sort)
done
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${targets[@]}"
# Debian's Qt is not built with the sanitizer and synchronises through futexes that it cannot see;
# accesses made inside Qt's own calls are therefore not checked. Our code still is, and every
# report fails its test (exit status 66). Tests that start nginx or the vendor tools fork through
# QProcess from a threaded process; the sanitizer would kill that child between fork and exec
# (die_after_fork), although the child only replaces itself with the program.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 exitcode=66 die_after_fork=0 ${TSAN_OPTIONS:-}"
cd "$BUILD_DIR"
ctest --output-on-failure -L "$(IFS='|'; echo "${GROUPS_UNDER_TSAN[*]}")" "$@"
