#!/usr/bin/env bash
# MD5-check throughput of CheckSigFunc against md5sum on the same files, and the peak memory of
# checking a 500 MB file. Not a test: it prints figures.
#
# Usage: bench/drivers/md5check.sh [BUILD_DIR]   (relative to the repository top; default: build; the
#                                        target md5check-bench must be built there)
# Environment: BENCH_DATA  directory for the generated files (default: BUILD_DIR/bench-data)
#              ROUNDS      timed runs per program and file set (default: 7)
#
# The files are made once and reused. Every run reads them from the page cache (they are read once
# before timing), so the figures compare hashing and reading, not the disk. md5sum and the check
# run alternately, so that load from other processes hits both alike; the best and the median
# wall-clock times and the CPU times (user + system) are reported.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=$(realpath -m "${1:-build}")
BENCH="$BUILD_DIR/bin/md5check-bench"
DATA=$(realpath -m "${BENCH_DATA:-$BUILD_DIR/bench-data}")
ROUNDS=${ROUNDS:-7}

if [ ! -x "$BENCH" ]; then
  echo "md5check.sh: $BENCH is missing; build it first: cmake --build $BUILD_DIR --target md5check-bench" >&2
  exit 2
fi
[ -x /usr/bin/time ] || { echo "md5check.sh: /usr/bin/time is missing (Debian package time)" >&2; exit 2; }

mkdir -p "$DATA/release"
if [ ! -s "$DATA/big.bin" ] || [ "$(stat -c %s "$DATA/big.bin")" -ne 524288000 ]; then
  echo "Making a 500 MB file in $DATA ..."
  head -c 524288000 /dev/urandom > "$DATA/big.bin"
fi
# A release-like tree: 120 files from 4 KiB to 8 MiB, about 170 MB together.
if [ "$(find "$DATA/release" -type f | wc -l)" -ne 120 ]; then
  echo "Making a tree of 120 files in $DATA/release ..."
  rm -f "$DATA"/release/*
  for i in $(seq 0 119); do
    head -c $(( 4096 << (i % 12) )) /dev/urandom > "$DATA/release/file$i.bin"
  done
fi
(cd "$DATA" && md5sum big.bin > big.md5 && md5sum release/*.bin > release.md5)
: > "$DATA/empty.md5"

bytes_of() { (cd "$DATA" && cut -c35- "$1" | xargs -d '\n' stat -c %s | awk '{s += $1} END {print s}'); }

# Prints "wall cpu checking" in seconds for one run of the given command inside $DATA: the
# process's wall-clock and CPU time, and the time the check itself took as md5check-bench reports
# it (without starting the program and loading Qt); for md5sum the last is its wall-clock time.
timed() {
  local out
  out=$( { cd "$DATA" && /usr/bin/time -f "TIMES %e %U %S" "$@"; } 2>&1 ) || {
    echo "md5check.sh: '$*' failed" >&2; exit 1; }
  echo "$out" | awk '/^TIMES/ {w = $2; c = $3 + $4} /^files/ {s = $6} END {printf "%s %.2f %s\n", w, c, s ? s : w}'
}

# best and median of a column of numbers
stats() { sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s", v[1], m}'; }

compare() {
  local list=$1 name=$2
  local bytes md5sum_runs="" bench_runs=""
  bytes=$(bytes_of "$list")
  (cd "$DATA" && cut -c35- "$list" | xargs -d '\n' cat > /dev/null) # into the page cache
  for _ in $(seq "$ROUNDS"); do
    md5sum_runs+="$(timed md5sum -c --quiet "$list")"$'\n'
    bench_runs+="$(timed "$BENCH" "$list")"$'\n'
  done
  read -r m_best m_median <<< "$(printf '%s' "$md5sum_runs" | awk '{print $1}' | stats)"
  read -r b_best b_median <<< "$(printf '%s' "$bench_runs" | awk '{print $1}' | stats)"
  read -r m_cpu _ <<< "$(printf '%s' "$md5sum_runs" | awk '{print $2}' | stats)"
  read -r b_cpu _ <<< "$(printf '%s' "$bench_runs" | awk '{print $2}' | stats)"
  read -r b_check b_check_median <<< "$(printf '%s' "$bench_runs" | awk '{print $3}' | stats)"
  awk -v n="$name" -v B="$bytes" -v mb="$m_best" -v mm="$m_median" -v bb="$b_best" -v bm="$b_median" \
      -v mc="$m_cpu" -v bc="$b_cpu" -v kb="$b_check" -v km="$b_check_median" -v r="$ROUNDS" 'BEGIN {
    mbs = B / 1e6
    printf "%s: %.0f MB, %d runs each, wall-clock best and median, CPU (user + system) best\n", n, mbs, r
    printf "  md5sum -c                  %6.2f s %6.1f MB/s | %6.2f s %6.1f MB/s | CPU %5.2f s\n", mb, mbs / mb, mm, mbs / mm, mc
    printf "  md5check-bench (process)   %6.2f s %6.1f MB/s | %6.2f s %6.1f MB/s | CPU %5.2f s\n", bb, mbs / bb, bm, mbs / bm, bc
    printf "  CheckSigFunc (checks only) %6.2f s %6.1f MB/s | %6.2f s %6.1f MB/s\n", kb, mbs / kb, km, mbs / km
    printf "  CheckSigFunc / md5sum throughput: checks %.3f (median %.3f), whole process %.3f, CPU %.3f; target >= 0.95\n",
           mb / kb, mm / km, mb / bb, mc / bc
  }'
}

compare big.md5 "One 500 MB file"
compare release.md5 "Tree of 120 files"

baseline=$(cd "$DATA" && /usr/bin/time -v "$BENCH" empty.md5 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}')
peak=$(cd "$DATA" && /usr/bin/time -v "$BENCH" big.md5 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}')
awk -v p="$peak" -v b="$baseline" 'BEGIN {
  printf "Peak memory checking the 500 MB file: %.1f MB resident (%.1f MB of it the program without work; target < 64 MB)\n", p / 1024, b / 1024
}'
