#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or $BUILD_DIR) and fuzzes each for the
# given number of seconds (default 60), one after another, starting from fuzz/corpus/<target>.
# New inputs that widen the coverage go to $BUILD_DIR/fuzz/corpus/<target>; findings (crash-*,
# leak-*, timeout-*) to $BUILD_DIR/fuzz/findings/<target>. TARGETS="gzip keyverify" limits the run.
# Extra arguments after the seconds go to every libFuzzer run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD_DIR=${BUILD_DIR:-build-fuzz}
TARGETS=${TARGETS:-"productini versionreply banneranswer gzip keyverify"}

source scripts/lib/ccache.sh
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELA_FUZZ=ON \
  -DCORVELA_BUILD_TESTS=OFF "${CCACHE_LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target $(printf 'fuzz_%s ' $TARGETS)

# The file-based targets write a file per input: keep them in memory.
export TMPDIR=${FUZZ_TMPDIR:-/dev/shm}
# Qt's own allocations that live until exit are not findings; our code is never suppressed.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

status=0
for target in $TARGETS; do
  corpus="$BUILD_DIR/fuzz/corpus/$target"
  findings="$BUILD_DIR/fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  echo "== $target: ${SECONDS_PER_TARGET}s"
  # -max_len: the inputs are datagrams, a small ini, a small gzip file, a key and a signature.
  if ! "$BUILD_DIR/fuzz/fuzz_$target" "$corpus" "fuzz/corpus/$target" \
       -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$findings/" -print_final_stats=1 "$@" 2>&1 | tee "$BUILD_DIR/fuzz/$target.log" \
       | grep -E '^(#[0-9]+ +(INITED|DONE|pulse))|^(stat::|==[0-9]+==ERROR|SUMMARY)|Test unit written' ; then
    :
  fi
  if ls "$findings"/* >/dev/null 2>&1; then
    echo "!! $target: findings in $findings"
    status=1
  fi
done
exit $status
