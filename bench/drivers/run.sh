#!/usr/bin/env bash
# The updater's phases against the general tools for the same work, on a release of about 420 MB
# in 551 files served by nginx on loopback as two mirrors; then whole updates over a line shaped to
# 100 Mbit/s in a network namespace of its own, with and without binary deltas. Writes
# bench/RESULTS.md.
#
#   bash bench/run.sh            (RUNS=5 timed runs per command, WHOLE_RUNS=10 whole updates,
#                                 LINE_RUNS=3 and DELTA_RUNS=3 on the line)
#
# Environment: BUILD_DIR (default build), BENCH_TMP (where the data set goes, default /var/tmp;
# it needs about 4.5 GB and is removed at the end), RUNS, WHOLE_RUNS, LINE_RUNS, DELTA_RUNS, CANCEL_RUNS,
# KEEP=1 keeps the data set, SCALE (bench/datasets/make_dataset.py's size factor, for trials), PATCHMEM_MB (size
# for patchmem-bench, default 200), RESULTS (the report, default bench/RESULTS.md).
# Not a test: it prints and records figures (raw ones in BUILD_DIR/bench-results). Every process it
# starts is stopped at the end, and the network namespace it makes is deleted.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
RUNS=${RUNS:-5}
WHOLE_RUNS=${WHOLE_RUNS:-10}
LINE_RUNS=${LINE_RUNS:-3}
DELTA_RUNS=${DELTA_RUNS:-3}
RESULTS=$(realpath -m "${RESULTS:-bench/RESULTS.md}")
TYPE=client_linux_amd64
KEY=$ROOT/keys/dev-private.key

HARNESS_NAME=bench
source scripts/lib/harness.sh
source bench/drivers/whole_update.sh

say "Packages and build"
bash scripts/setup.sh
targets=(update corvela-release corvela-updatehost phase-bench)
# The memory figure of binary patches comes from its own program, where the build has it.
grep -qs 'patchmem-bench' bench/programs/CMakeLists.txt && targets+=(patchmem-bench)
harness_build "${targets[@]}"
grep -q 'CMAKE_BUILD_TYPE:STRING=\(RelWithDebInfo\|Release\)' "$BUILD_DIR/CMakeCache.txt" \
  || die "$BUILD_DIR is not an optimised build (CMAKE_BUILD_TYPE RelWithDebInfo or Release)"

WORK=$(mktemp -d "${BENCH_TMP:-/var/tmp}/corvela-bench.XXXXXX")
NS=
harness_at_exit() {
  if [ -n "$NS" ]; then
    # Whatever still runs in the namespace was started by this script.
    for pid in $(ip netns pids "$NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$NS" 2>/dev/null || true
  fi
  # The raw figures outlive the data set, also when a step failed.
  [ -d "${RES:-}" ] && rm -rf "$BUILD_DIR/bench-results" && cp -r "$RES" "$BUILD_DIR/bench-results"
  if [ "${KEEP:-0}" = 1 ]; then echo "data set kept in $WORK"; else rm -rf "$WORK"; fi
}
avail_kb=$(df -Pk "$WORK" | awk 'NR == 2 {print $4}')
[ "$avail_kb" -gt 4500000 ] || die "less than 4.5 GB free in $(dirname "$WORK")"
RES=$WORK/results
mkdir -p "$RES"

say "Data set in $WORK"
python3 bench/datasets/make_dataset.py "$WORK/src" ${SCALE:+--scale "$SCALE"}
"$BIN/corvela-release" build --type "$TYPE" --version 2 --key "$KEY" --out "$WORK/mirror" \
  --compress 'glob:*.txt,*.dat' "$WORK/src/client-2" > "$RES/release.log"
MIRROR=$WORK/mirror/2
INI=$MIRROR/$TYPE.ini
(cd "$WORK/src/client-2" && find . -type f | wc -l | xargs echo "  files:") 
du -sb "$WORK/src/client-2" "$MIRROR" | sed 's/^/  bytes: /'

say "Two mirrors (nginx) on loopback"
start_mirrors "$WORK/nginx" "$WORK/mirror" "2/$TYPE.ini" 2 "access_log off" "tcp_nopush on" "keepalive_requests 10000" \
  || die "the mirrors did not start"
track "$MIRRORS_PID"
write_mirrors_ini "$WORK/mirrors.ini"
echo "  http://127.0.0.1:$PORT1/ and http://127.0.0.1:$PORT2/"

# The same URLs for curl and aria2c, each file from one of the two mirrors at random, as the updater
# chooses, and the MD5s of the product ini for md5sum and aria2c to check.
python3 bench/datasets/peer_inputs.py "$INI" 2 "$WORK" "$PORT1" "$PORT2"
(cd "$WORK/src/client-2" && find "$PWD" -type f -print0) > "$WORK/installed.list"
# Everything read by the runs comes from the page cache: the comparison is of the programs, not the disk.
find "$WORK/src" "$WORK/mirror" -type f -print0 | xargs -0 cat > /dev/null
mkdir -p "$WORK/plan"
cp "$INI" "$WORK/plan/$TYPE.ini"
sync

HF=(hyperfine --style basic --runs "$RUNS" --warmup 1)

say "1. Planning over an installation whose files are all current"
"${HF[@]}" --export-json "$RES/plan.json" \
  -n md5sum "xargs -0 -a $WORK/installed.list md5sum > /dev/null" \
  -n updater "$BIN/phase-bench plan --temp $WORK/plan --install $WORK/src/client-2"

say "2. Downloading the whole release (MD5 checks included)"
# aria2c: six files at a time (-j6), each over one connection (-x1 -s1) as the updater fetches them,
# no preallocation (the updater has none), no control files during the run; it checks each file's
# MD5 when the file is complete. curl checks nothing: md5sum -c follows it in the same command.
# curl alone stays the download peer of the whole update's sum.
CURL="curl --parallel --parallel-max 6 --create-dirs -sS --fail --config $WORK/curl.cfg"
ARIA2="aria2c --no-conf --quiet -j6 -x1 -s1 --file-allocation=none --auto-save-interval=0 --async-dns=false"
"${HF[@]}" --export-json "$RES/download.json" \
  --prepare "rm -rf $WORK/dl-curl $WORK/dl-aria2 $WORK/dl-updater; sync" \
  -n curl "$CURL" \
  -n curl+md5sum "$CURL && md5sum --quiet --strict -c $WORK/curl.md5" \
  -n aria2c "$ARIA2 --input-file $WORK/aria2.txt" \
  -n updater "$BIN/phase-bench download --ini $INI --mirrors $WORK/mirrors.ini --out $WORK/dl-updater/client"

say "3. Installing (copy or unpack, flush)"
"${HF[@]}" --export-json "$RES/install.json" \
  --prepare "rm -rf $WORK/inst; cp -a $WORK/src/client-1 $WORK/inst; sync" \
  -n shell "bash $ROOT/bench/drivers/install_peer.sh $MIRROR/client $WORK/inst" \
  -n updater "$BIN/phase-bench install --ini $INI --downloads $MIRROR/client --install $WORK/inst"
rm -rf "$WORK/dl-curl" "$WORK/dl-aria2" "$WORK/dl-updater" "$WORK/inst"

say "4-6. Whole updates from version 1 to 2 with the real updater (--nouser, Xvfb)"
# "--nouser" always asks the update host on its fixed UDP port first (the version on the command
# line then wins): a local one answers. If another program holds the port, it answers instead.
printf '[versions]\nstable=2\n' > "$WORK/updatehost.ini"
start_updatehost "$WORK/updatehost.log" --address 127.0.0.1 --banner-port 0 "$WORK/updatehost.ini" \
  || echo "  update host not started here ($(head -1 "$WORK/updatehost.log")); relying on the one on port 17384"
start_xvfb || die "Xvfb did not start"
: > "$RES/whole.txt"
for run in $(seq 1 "$WHOLE_RUNS"); do
  whole_update "$WORK/whole" "$WORK/src/client-1" "$RES/whole-$run" \
    || die "whole update $run: $WHOLE_RESULT; see $RES/whole-$run.out"
  # The installation must now be version 2, file for file.
  same_tree "$WORK/src/client-2" "$WORK/whole/install" || die "whole update $run: installation differs"
  rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$RES/whole-$run.time")
  echo "$WHOLE_RESULT rss_kb $rss" | tee -a "$RES/whole.txt"
done
rm -rf "$WORK/whole"

say "7. Whole updates over a line of 100 Mbit/s (network namespace, shaped loopback)"
NS=corvela-bench-$$
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
# A line with a delay and a rate where the kernel has netem; otherwise only the rate (tbf).
command -v modprobe > /dev/null && modprobe sch_netem 2>/dev/null || true
if ip netns exec "$NS" tc qdisc add dev lo root netem delay 20ms rate 100mbit 2> "$RES/netem.err"; then
  echo "netem delay 20ms rate 100mbit" > "$RES/line-shaper.txt"
else
  # tbf needs a bucket of at least one packet: the namespace's loopback gets an Ethernet MTU.
  ip netns exec "$NS" ip link set lo mtu 1500
  ip netns exec "$NS" tc qdisc add dev lo root tbf rate 100mbit burst 64kb latency 50ms
  echo "tbf rate 100mbit burst 64kb latency 50ms, MTU 1500, no delay (no netem here: $(tr -d '\n' < "$RES/netem.err"))" \
    > "$RES/line-shaper.txt"
fi
echo "  $NS: $(cat "$RES/line-shaper.txt")"
mkdir -p "$WORK/serve/full"
ln -s "$WORK/mirror/2" "$WORK/serve/full/2"

# The delta case waits for a release tool that takes several previous versions and an updater
# that reads a delta index.
delta_support() {
  [ -f "$ROOT/plan/deltaindex.h" ] || return 1
  local help
  help=$("$BIN/corvela-release" --help 2>&1) || true
  grep -qE '\[--previous [A-Z]+\]\.\.\.' <<< "$help" && return 0
  sed -n '/^ *--previous/,/^ *--/p' <<< "$help" | grep -qiE 'repeat|more than once|several|multiple'
}
: > "$RES/delta.txt"
line_delta_runs=0
# Built when the build has deltas; a failed build is the figure (the other figures still count).
build_delta_release() {
  python3 bench/datasets/make_delta_version.py "$WORK/src/client-1" "$WORK/src/client-2d" | sed 's/^/changed: /'
  if ! "$BIN/corvela-release" build --type "$TYPE" --version 2 --key "$KEY" --out "$WORK/mirror-delta" \
       --compress 'glob:*.txt,*.dat' --previous "$WORK/src/client-1" "$WORK/src/client-2d" \
       > "$RES/release-delta.log" 2>&1; then
    echo "failed: corvela-release with --previous: $(tail -1 "$RES/release-delta.log")"
    return 1
  fi
  if [ ! -f "$WORK/mirror-delta/2/$TYPE.delta.ini" ]; then
    echo "failed: corvela-release with --previous made no $TYPE.delta.ini"
    return 1
  fi
}
if ! delta_support; then
  echo "skipped: no delta support in this build" | tee "$RES/delta.txt"
elif say "7'. Version 2': one percent of the large file and a few small files changed" \
     && ! build_delta_release > "$RES/delta-build.txt"; then
  grep '^failed' "$RES/delta-build.txt" | tee "$RES/delta.txt"
else
  sed 's/^/  /' "$RES/delta-build.txt"
  mkdir -p "$WORK/serve/delta" "$WORK/serve/nodelta"
  ln -s "$WORK/mirror-delta/2" "$WORK/serve/delta/2"
  # The same release without its index: an updater then fetches every changed file whole.
  cp -al "$WORK/mirror-delta/2" "$WORK/serve/nodelta/2"
  rm "$WORK/serve/nodelta/2/$TYPE.delta.ini" "$WORK/serve/nodelta/2/$TYPE.delta.ini.sig"
  echo "$(python3 bench/datasets/changed_bytes.py "$WORK/mirror-delta/2/$TYPE.ini" "$WORK/src/client-1")" \
    "patch_files $(find "$WORK/mirror-delta/2/deltas" -type f | wc -l)" \
    "patch_bytes $(find "$WORK/mirror-delta/2/deltas" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')" \
    | tee "$RES/delta.txt" | sed 's/^/  /'
  find "$WORK/src/client-2d" "$WORK/mirror-delta" -type f -print0 | xargs -0 cat > /dev/null
  line_delta_runs=$DELTA_RUNS
fi
: > "$RES/line.txt"
ip netns exec "$NS" env ROOT="$ROOT" BIN="$BIN" TYPE="$TYPE" DISPLAY="$DISPLAY" \
  bash bench/drivers/line.sh "$WORK" "$RES" "$LINE_RUNS" "$line_delta_runs"
for pid in $(ip netns pids "$NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
ip netns del "$NS"
NS=

: > "$RES/patchmem.txt"
if [ -x "$BIN/patchmem-bench" ]; then
  say "9. Memory of applying a binary patch to a file of ${PATCHMEM_MB:-200} MB"
  mkdir -p "$WORK/patchmem"
  "$BIN/patchmem-bench" "${PATCHMEM_MB:-200}" "$WORK/patchmem" | grep '^patchmem ' | tee "$RES/patchmem.txt"
  rm -rf "$WORK/patchmem"
fi

say "10. A cancel on a busy machine as an ordinary user (bench/drivers/cancel_busy.sh)"
BUILD_DIR=$BUILD_DIR RUNS=${CANCEL_RUNS:-3} bash bench/drivers/cancel_busy.sh | tee "$RES/cancel.txt" \
  || echo "cancel benchmark failed" >> "$RES/cancel.txt"

say "Results"
python3 bench/drivers/report.py "$RES" "$RESULTS" "$RUNS" "$WHOLE_RUNS" \
  "$(du -sb "$WORK/src/client-2" | cut -f1)" "$(du -sb "$MIRROR" | cut -f1)" \
  "$(find "$WORK/src/client-2" -type f | wc -l)" "$(find "$MIRROR" -name '*.gz' | wc -l)"
echo "Written: $RESULTS"
