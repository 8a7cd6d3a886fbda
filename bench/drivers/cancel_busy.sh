#!/usr/bin/env bash
# A cancel, and a whole run, of the real updater started by an ordinary user on a machine kept busy
# by three other processes that never sleep (`sh -c 'while :; do :; done'`). Not a test: it prints
# figures.
#
#   bash bench/drivers/cancel_busy.sh
#
# The release: six files of 10 MB, stored gzip-compressed (the updater unpacks them while the others
# are still on their way), served by nginx on loopback. Three cases, RUNS times each (default 3):
#   whole     a whole update 1 -> 2, timed from the session record appearing to it being gone;
#   download  the window is closed (WM_DELETE_WINDOW, as a window manager's close button) while the
#             downloads run (one at a time, limited to RATE, default 2m) and a file is being
#             prepared, and the question is answered Yes; timed from the answer to the process's end;
#   wait      the same once nginx has sent every file: the run waits for the files being prepared.
# Environment: BUILD_DIR (default build), UPDATE_BIN (the updater to measure, default
# BUILD_DIR/bin/update: lets an older build be measured on the same data), RUN_USER (default
# corvela-user, else nobody), RUNS, RATE, BUSY (busy processes, default 3). Needs root (to start the
# updater as RUN_USER) and a network namespace of its own (`ip netns`), deleted at the end.
# Everything it starts is stopped, everything it makes removed.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
TYPE=client_linux_amd64
KEY=$ROOT/keys/dev-private.key
RUNS=${RUNS:-3}
RATE=${RATE:-2m}
BUSY=${BUSY:-3}
RUN_USER=${RUN_USER:-corvela-user}
id "$RUN_USER" > /dev/null 2>&1 || RUN_USER=nobody
[ "$(id -u)" -eq 0 ] || { echo "needs root, to start the updater as $RUN_USER" >&2; exit 1; }

# In a network namespace of its own: the update host's fixed UDP port there is ours, whoever uses
# it outside. The display (Xvfb) is started inside too; everything talks over that loopback.
if [ -z "${CANCEL_BENCH_NS:-}" ]; then
  NS=corvela-cancel-$$
  ip netns add "$NS"
  trap 'for pid in $(ip netns pids "$NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
        ip netns del "$NS" 2>/dev/null || true' EXIT
  ip netns exec "$NS" ip link set lo up
  status=0
  ip netns exec "$NS" env CANCEL_BENCH_NS="$NS" bash "$0" "$@" || status=$?
  exit "$status"
fi

HARNESS_NAME=cancel-bench
source scripts/lib/harness.sh
source bench/drivers/whole_update.sh
harness_build update corvela-release corvela-updatehost > /dev/null
UPDATE_BIN=$(realpath "${UPDATE_BIN:-$BIN/update}")

WORK=$(mktemp -d /var/tmp/corvela-cancel.XXXXXX)
chmod 755 "$WORK"
harness_at_exit() { rm -rf "$WORK"; }

python3 - "$WORK/src" <<'PY'
import os, random, sys
root = sys.argv[1]
words = [bytes(random.Random(i).choices(b"abcdefghijklmnopqrstuvwxyz", k=random.Random(i).randint(2, 9)))
         for i in range(4000)]
for version in (1, 2):
    rng = random.Random(version)
    d = os.path.join(root, f"client-{version}", "data")
    os.makedirs(d)
    for n in range(6):
        out = bytearray()
        while len(out) < 10 * 1024 * 1024:
            out += b" ".join(rng.choices(words, k=64)) + b"\n"
        with open(os.path.join(d, f"part{n}.dat"), "wb") as f:
            f.write(out[:10 * 1024 * 1024])
    with open(os.path.join(root, f"client-{version}", "version.txt"), "w") as f:
        f.write(f"{version}\n")
PY
"$BIN/corvela-release" build --type "$TYPE" --version 2 --key "$KEY" --out "$WORK/mirror" \
  --compress 'glob:*.dat' "$WORK/src/client-2" > "$WORK/release.log"
chmod -R a+rX "$WORK/mirror"

start_mirrors "$WORK/nginx-fast" "$WORK/mirror" "2/$TYPE.ini" 2 "access_log off"
FAST=("$PORT1" "$PORT2")
track "$MIRRORS_PID"
start_mirrors "$WORK/nginx-slow" "$WORK/mirror" "2/$TYPE.ini" 2 "limit_rate $RATE" \
  "access_log $WORK/nginx-slow/access.log"
SLOW=("$PORT1" "$PORT2")
track "$MIRRORS_PID"
# "--nouser" always asks the update host first (the version on the command line then wins).
printf '[versions]\nstable=2\n' > "$WORK/updatehost.ini"
start_updatehost "$WORK/updatehost.log" --address 127.0.0.1 --banner-port 0 "$WORK/updatehost.ini" \
  || die "update host: $(head -1 "$WORK/updatehost.log")"
start_xvfb
chmod 666 "$WORK/nginx-slow/access.log" 2>/dev/null || true

for _ in $(seq 1 "$BUSY"); do
  sh -c 'while :; do :; done' &
  track $!
done

# start_run DIR PORTS...: a fresh installation of version 1 owned by RUN_USER, and the updater
# started there as RUN_USER; sets RUN_PID, RUN_INST, RUN_TMP.
start_run() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir/tmp" "$dir/home"
  mkdir -m 700 "$dir/xdg"
  PORT1=$1 PORT2=$2 install_client "$WORK/src/client-1" "$dir/install"
  # One download at a time from the slow mirrors: files arrive one by one, and are prepared
  # while the next one is on its way.
  [ "$1" != "${SLOW[0]}" ] || printf 'streams=1\n' >> "$dir/install/update.ini"
  cp "$UPDATE_BIN" "$dir/install/update"
  chown -R "$RUN_USER:" "$dir"
  RUN_INST=$dir/install
  RUN_TMP=$dir/tmp
  (cd "$RUN_INST" && exec setpriv --reuid "$RUN_USER" --regid "$(id -g "$RUN_USER")" --init-groups \
     env HOME="$dir/home" TMPDIR="$RUN_TMP" XDG_RUNTIME_DIR="$dir/xdg" DISPLAY="$DISPLAY" \
     CORVELA_STALL_PROBE="$dir/home/probe" \
     ./update --nouser "$TYPE" 2) > "$dir/out.txt" 2>&1 &
  RUN_PID=$!
  track "$RUN_PID"
}

now() { echo "${EPOCHREALTIME/./}"; }
secs() { printf '%d.%02d' $(( $1 / 1000000 )) $(( $1 / 10000 % 100 )); }

# cancel_when CONDITION: closes the window once CONDITION holds, answers Yes, prints the seconds
# from the answer to the end of the process (or why there are none).
cancel_when() {
  local condition=$1 window box t0 limit begun=
  limit=$(( $(now) + 300000000 ))
  until eval "$condition"; do
    pid_alive "$RUN_PID" || { echo "ended before the moment came"; return; }
    if compgen -G "$RUN_TMP/corvela_temp_*" > /dev/null; then
      begun=yes
    elif [ -n "$begun" ]; then
      echo "the run was over before the moment came"
      kill "$RUN_PID"
      return
    fi
    [ "$(now)" -lt "$limit" ] || { echo "the moment never came"; return; }
    sleep 0.02
  done
  window=$(xdotool search --onlyvisible --name '^Corvela 3 Client Update$' | head -1)
  python3 bench/drivers/close_window.py "$window"
  box=
  for _ in $(seq 1 500); do
    box=$(xdotool search --onlyvisible --name '^Question$' 2>/dev/null | head -1) && [ -n "$box" ] && break
    pid_alive "$RUN_PID" || break
    sleep 0.02
  done
  [ -n "$box" ] || { echo "no question (the run had ended)"; return; }
  xdotool windowfocus --sync "$box" key Return
  t0=$(now)
  while pid_alive "$RUN_PID"; do
    [ $(( $(now) - t0 )) -lt 300000000 ] || { echo "still running after 300 s"; kill "$RUN_PID"; return; }
    sleep 0.01
  done
  echo "$(secs $(( $(now) - t0 ))) s"
}

# probe_summary FILE: the GUI thread's longest gap in the run, and the same less the time it
# waited for a processor (the other processes' share, not the updater's work).
probe_summary() {
  python3 - "$1" <<'PY'
import re, sys
try:
    text = open(sys.argv[1]).read()
except OSError:
    text = ""
found = re.findall(r"gap_ms ([\d.]+) cpu_ms [\d.]+ wait_ms ([\d.]+) ended_at_ms (\d+)", text)
# The run starts two seconds after the window appears: earlier gaps are the start-up's.
gaps = [(float(g), float(w)) for g, w, at in found if int(at) >= 2000]
if gaps:
    print("longest GUI-thread gap in the run %.1f ms, %.1f ms without waiting for a processor"
          % (max(g for g, _ in gaps), max(g - w for g, w in gaps)))
else:
    print("no GUI-thread gap of 20 ms or more in the run")
PY
}

prepared() { compgen -G "$RUN_TMP/corvela_temp_*/.corvela_prepared/*" > /dev/null; }
all_sent() { [ "$(grep -sc '\.dat\.gz' "$WORK/nginx-slow/access.log" || true)" -ge 6 ]; }

echo "updater: $UPDATE_BIN; user: $RUN_USER; busy processes: $BUSY; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 "$RUNS"); do
  start_run "$WORK/run-whole" "${FAST[@]}"
  result=$(watch_run "$RUN_INST" "$RUN_TMP" "$RUN_PID" 600 false message_box_shown) || true
  kill "$RUN_PID" 2>/dev/null || true
  wait "$RUN_PID" 2>/dev/null || true
  echo "whole run $i: $result; $(probe_summary "$WORK/run-whole/home/probe")"

  : > "$WORK/nginx-slow/access.log"
  start_run "$WORK/run-download" "${SLOW[@]}"
  echo "cancel during the downloads $i: $(cancel_when 'prepared && ! all_sent')"

  : > "$WORK/nginx-slow/access.log"
  start_run "$WORK/run-wait" "${SLOW[@]}"
  echo "cancel after the last byte $i: $(cancel_when 'all_sent')"
done
