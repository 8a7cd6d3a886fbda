#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ (or
# $BUILD_DIR) and runs it. The programs that tests start (update, the tools) are built the same way.
# Every report, also one from a child process whose exit status a test does not look at, is written
# to $BUILD_DIR/sanitizer-reports/ and fails the run. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}
source scripts/lib/ccache.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELA_ASAN=ON "${CCACHE_LAUNCHER[@]}"
# Only what the tests run: the benchmarks are not run under the sanitizers.
cmake --build "$BUILD_DIR" -j"$(nproc)" --target all_tests

reports="$PWD/$BUILD_DIR/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# The end-to-end tests run the updater as an ordinary user (corvela-user), whose reports go here too.
chmod 1777 "$reports"
# exitcode 86: a finding must not look like one of the updater's own exit statuses (0, 1, 2).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=86:detect_stack_use_after_return=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Leaks inside libraries we do not build (fontconfig, X, Qt's one-time caches); see the file.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:"
  for f in "$reports"/*; do
    echo "---- $f"
    cat "$f"
  done
  status=1
fi
exit $status
