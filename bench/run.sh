#!/usr/bin/env bash
# The updater's phases against the general tools for the same work, on a release of about 420 MB
# in 551 files served by nginx on loopback as two mirrors. Writes bench/RESULTS.md.
#
#   bash bench/run.sh            (RUNS=5 timed runs per command, WHOLE_RUNS=10 whole updates)
#
# Environment: BUILD_DIR (default build), BENCH_TMP (where the data set goes, default /var/tmp;
# it needs about 3 GB and is removed at the end), RUNS, WHOLE_RUNS, KEEP=1 keeps the data set.
# Not a test: it prints and records figures (raw ones in BUILD_DIR/bench-results). Every process it
# starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUNS=${RUNS:-5}
WHOLE_RUNS=${WHOLE_RUNS:-10}
TYPE=client_linux_amd64
KEY=$ROOT/keys/dev-private.key

HARNESS_NAME=bench
source scripts/lib/harness.sh

say "Packages and build"
bash scripts/setup.sh
harness_build update corvela-release corvela-updatehost phase-bench
grep -q 'CMAKE_BUILD_TYPE:STRING=\(RelWithDebInfo\|Release\)' "$BUILD_DIR/CMakeCache.txt" \
  || die "$BUILD_DIR is not an optimised build (CMAKE_BUILD_TYPE RelWithDebInfo or Release)"

WORK=$(mktemp -d "${BENCH_TMP:-/var/tmp}/corvela-bench.XXXXXX")
harness_at_exit() {
  # The raw figures outlive the data set, also when a step failed.
  [ -d "${RES:-}" ] && rm -rf "$BUILD_DIR/bench-results" && cp -r "$RES" "$BUILD_DIR/bench-results"
  if [ "${KEEP:-0}" = 1 ]; then echo "data set kept in $WORK"; else rm -rf "$WORK"; fi
}
avail_kb=$(df -Pk "$WORK" | awk 'NR == 2 {print $4}')
[ "$avail_kb" -gt 3500000 ] || die "less than 3.5 GB free in $(dirname "$WORK")"
RES=$WORK/results
mkdir -p "$RES"

say "Data set in $WORK"
python3 bench/make_dataset.py "$WORK/src" ${SCALE:+--scale "$SCALE"}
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

# The same URLs for curl, each file from one of the two mirrors at random, as the updater chooses.
(cd "$MIRROR" && find client -type f | sort) | python3 -c '
import random, sys
ports, out = sys.argv[1:3], sys.argv[3]
rng = random.Random(1)
for path in sys.stdin.read().split("\n"):
    if path:
        print("url = \"http://127.0.0.1:%s/2/%s\"\noutput = \"%s/%s\"" % (rng.choice(ports), path, out, path))
' "$PORT1" "$PORT2" "$WORK/dl-curl" > "$WORK/curl.cfg"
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
"${HF[@]}" --export-json "$RES/download.json" --prepare "rm -rf $WORK/dl-curl $WORK/dl-updater; sync" \
  -n curl "curl --parallel --parallel-max 6 --create-dirs -sS --fail --config $WORK/curl.cfg" \
  -n updater "$BIN/phase-bench download --ini $INI --mirrors $WORK/mirrors.ini --out $WORK/dl-updater/client"

say "3. Installing (copy or unpack, flush)"
"${HF[@]}" --export-json "$RES/install.json" \
  --prepare "rm -rf $WORK/inst; cp -a $WORK/src/client-1 $WORK/inst; sync" \
  -n shell "bash $ROOT/bench/install_peer.sh $MIRROR/client $WORK/inst" \
  -n updater "$BIN/phase-bench install --ini $INI --downloads $MIRROR/client --install $WORK/inst"
rm -rf "$WORK/dl-curl" "$WORK/dl-updater" "$WORK/inst"

say "4-6. Whole updates from version 1 to 2 with the real updater (--nouser, Xvfb)"
# "--nouser" always asks the update host on its fixed UDP port first (the version on the command
# line then wins): a local one answers. If another program holds the port, it answers instead.
printf '[versions]\nstable=2\n' > "$WORK/updatehost.ini"
start_updatehost "$WORK/updatehost.log" --address 127.0.0.1 --banner-port 0 "$WORK/updatehost.ini" \
  || echo "  update host not started here ($(head -1 "$WORK/updatehost.log")); relying on the one on port 17384"
start_xvfb || die "Xvfb did not start"
: > "$RES/whole.txt"
for run in $(seq 1 "$WHOLE_RUNS"); do
  INST=$WORK/whole/install
  UTMP=$WORK/whole/tmp
  rm -rf "$WORK/whole"
  mkdir -p "$UTMP"
  mkdir -m 700 "$WORK/whole/xdg"
  install_client "$WORK/src/client-1" "$INST"
  sync
  # The product type and version on the command line: no query to an update host on fixed ports.
  (cd "$INST" && exec env CORVELA_STALL_PROBE="$RES/probe-$run.txt" TMPDIR="$UTMP" XDG_RUNTIME_DIR="$WORK/whole/xdg" \
     /usr/bin/time -v -o "$RES/time-$run.txt" ./update --nouser "$TYPE" 2) > "$RES/update-$run.out" 2>&1 &
  TIMER=$!
  track "$TIMER"
  UPDATER=
  for _ in $(seq 1 100); do
    UPDATER=$(pgrep -P "$TIMER" -x update || true)
    [ -n "$UPDATER" ] && break
    sleep 0.05
  done
  [ -n "$UPDATER" ] || die "the updater did not start: $(cat "$RES/update-$run.out")"
  result=$(watch_run "$INST" "$UTMP" "$UPDATER" 600) || true
  kill "$UPDATER" 2>/dev/null || true
  wait "$TIMER" 2>/dev/null || true
  case "$result" in begin*) ;; *) die "whole update $run: $result; see $RES/update-$run.out" ;; esac
  # The installation must now be version 2, file for file.
  diff -rq "$WORK/src/client-2" "$INST" | grep -v "^Only in $INST" && die "whole update $run: installation differs"
  rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$RES/time-$run.txt")
  echo "$result rss_kb $rss" | tee -a "$RES/whole.txt"
done

say "Results"
python3 bench/report.py "$RES" "$ROOT/bench/RESULTS.md" "$RUNS" "$WHOLE_RUNS" \
  "$(du -sb "$WORK/src/client-2" | cut -f1)" "$(du -sb "$MIRROR" | cut -f1)" \
  "$(find "$WORK/src/client-2" -type f | wc -l)" "$(find "$MIRROR" -name '*.gz' | wc -l)"
echo "Written: bench/RESULTS.md"
