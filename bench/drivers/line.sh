#!/usr/bin/env bash
# The whole update over a line of 100 Mbit/s. bench/drivers/run.sh starts this script inside a
# network namespace of its own whose loopback it has shaped; everything here (the two mirrors, the update
# host, curl and the updater) talks over that loopback on 127.0.0.1. The display (Xvfb) stays
# outside: X clients reach it through its socket file, which no network namespace hides.
#
#   line.sh WORK RES RUNS DELTA_RUNS
#
# WORK/serve holds the mirror roots: full/2 (version 2), and when DELTA_RUNS > 0 also delta/2
# (version 2' with its delta index) and nodelta/2 (the same without it). Version 1 is
# WORK/src/client-1, version 2' WORK/src/client-2d. Environment: BIN, TYPE, DISPLAY, ROOT.
# Appends to RES/line.txt:
#   calibration bytes N seconds S ttfb S        one fetch of the largest file with curl
#   CASE RUN begin S end S bytes N requests N same yes|no [failed: ...]
# where CASE is full, delta or nodelta and bytes are the response bytes (headers included) nginx
# sent during the run, from its access log.
set -euo pipefail
WORK=$1 RES=$2 RUNS=$3 DELTA_RUNS=$4
cd "$ROOT"
HARNESS_NAME=line
source scripts/lib/harness.sh
source bench/drivers/whole_update.sh

LOG=$WORK/line-nginx/access.log
OUT=$RES/line.txt
start_mirrors "$WORK/line-nginx" "$WORK/serve" "full/2/$TYPE.ini" 2 \
  "log_format bench '\$bytes_sent \$status \$request_uri \$msec'" "access_log $LOG bench" \
  "tcp_nopush on" "keepalive_requests 10000" || die "the mirrors did not start"
track "$MIRRORS_PID"
# This namespace has its own UDP ports: the update host on the fixed one is ours.
printf '[versions]\nstable=2\n' > "$WORK/line-updatehost.ini"
start_updatehost "$WORK/line-updatehost.log" --address 127.0.0.1 --banner-port 0 "$WORK/line-updatehost.ini" \
  || die "update host: $(head -1 "$WORK/line-updatehost.log")"

# The line's real rate: the largest file of the release in one stream, as the shaper lets it through
# (TCP and HTTP overhead included). Its time to first byte is the round trip of one request.
big=$(cd "$WORK/serve/full/2" && find client -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2)
for _ in 1 2; do
  curl -sS --fail -o /dev/null -w 'calibration bytes %{size_download} seconds %{time_total} ttfb %{time_starttransfer}\n' \
    "http://127.0.0.1:$PORT1/full/2/$big" >> "$OUT"
done
tail -2 "$OUT" | sed 's/^/  /'

# bytes_of_log: the response bytes and requests nginx logged since the log was emptied.
bytes_of_log() { awk '{b += $1; n++} END {printf "bytes %d requests %d", b, n}' "$LOG"; }

one_run() {
  local case=$1 expected=$2 run=$3 base=$4 same=no line
  : > "$LOG"
  # nginx logs a request when it has sent the response: by the run's end every line is there.
  # A run here takes about 40 seconds; one that has not ended after three minutes has failed.
  if whole_update "$WORK/line-run" "$WORK/src/client-1" "$RES/line-$case-$run" "$base" 180; then
    same_tree "$expected" "$WORK/line-run/install" > "$RES/line-$case-$run.diff" && same=yes
    line="$case $run $WHOLE_RESULT $(bytes_of_log) same $same"
  else
    line="$case $run begin 0 end 0 $(bytes_of_log) same no $WHOLE_RESULT"
  fi
  echo "$line" >> "$OUT"
  echo "  $line"
  [ "$same" = yes ]
}

for run in $(seq 1 "$RUNS"); do
  one_run full "$WORK/src/client-2" "$run" full/ || true
done
# With and without the delta index in turn, so that a change in the machine's load hits both. A
# failed run is the figure; more of them would only repeat it, slowly.
for run in $(seq 1 "$DELTA_RUNS"); do
  one_run delta "$WORK/src/client-2d" "$run" delta/ || break
  one_run nodelta "$WORK/src/client-2d" "$run" nodelta/ || break
done
rm -rf "$WORK/line-run"
