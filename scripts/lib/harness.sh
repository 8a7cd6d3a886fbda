# Sourced by scripts/demo.sh and the benchmark drivers (bench/drivers/) (from the source tree's root) after they set
# HARNESS_NAME: messages, the processes they start and stop again, the update host, the client
# installation with the updater beside it, and the one watcher that says when a run has finished.
# Also brings in scripts/lib/mirrors.sh (start_mirrors, write_mirrors_ini) and scripts/lib/xvfb.sh.
source scripts/lib/mirrors.sh
source scripts/lib/xvfb.sh

say() { printf '\n== %s\n' "$*"; }
die() { printf '%s: %s\n' "${HARNESS_NAME:-harness}" "$*" >&2; exit 1; }

# Every process handed to track is stopped when the script ends, however it ends; so is Xvfb.
# A script that has more to clean up defines harness_at_exit, which runs last.
PIDS=()
XVFB_PID=
track() { PIDS+=("$@"); }
harness_cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_xvfb
  if declare -F harness_at_exit >/dev/null; then harness_at_exit; fi
  return 0
}
trap harness_cleanup EXIT
trap 'exit 130' INT TERM

# BUILD_DIR (default build) as an absolute path, its programs in BIN, and only TARGETS built there.
harness_build() {
  BUILD_DIR=$(realpath -m "${BUILD_DIR:-build}")
  BIN=$BUILD_DIR/bin
  BUILD_DIR=$BUILD_DIR BUILD_TARGETS="$*" bash scripts/build.sh
}

udp_port_taken() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
}

# start_updatehost LOG ARGS...: corvela-updatehost from BIN with ARGS, its output in LOG. Returns
# once it listens, or 1 if it does not (LOG says why).
start_updatehost() {
  local log=$1 pid
  shift
  "$BIN/corvela-updatehost" "$@" > "$log" 2>&1 &
  pid=$!
  track "$pid"
  for _ in $(seq 1 50); do
    grep -q listening "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q listening "$log"
}

# install_client SOURCE INSTALL: a copy of the client installation SOURCE with the updater (from
# BIN) beside it, asking the update host on 127.0.0.1 and the two mirrors of start_mirrors.
install_client() {
  cp -a "$1" "$2"
  cp "$BIN/update" "$2/update"
  printf '[update]\nhost=127.0.0.1\n' > "$2/update.ini"
  write_mirrors_ini "$2/mirrors.ini"
}

# True while the process lives (a zombie does not).
pid_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# watch_run INSTALL TMPDIR PID SECONDS [DONE_COMMAND [STOP_COMMAND]]
# Watches an installation while the updater PID runs. The run has begun when update.ini holds the
# session record ("[current]") or TMPDIR a run's directory (corvela_temp_N), and has finished once
# both are gone again: the updater removes them just before it reports success. A run too short to
# be seen counts as finished when DONE_COMMAND succeeds while neither is there. Prints
# "begin SECONDS end SECONDS" (since the call) and returns 0; prints "failed: ..." and returns 1
# when the process ends, STOP_COMMAND succeeds or the time runs out first.
watch_run() {
  local install=$1 tmp=$2 pid=$3 limit=$4 done_cmd=${5:-false} stop_cmd=${6:-false}
  local start=${EPOCHREALTIME/./} begin= now
  while :; do
    now=$(( ${EPOCHREALTIME/./} - start ))
    if grep -qs '^\[current\]' "$install/update.ini" || compgen -G "$tmp/corvela_temp_*" >/dev/null; then
      [ -n "$begin" ] || begin=$now
    elif [ -n "$begin" ] || eval "$done_cmd"; then
      printf 'begin %d.%03d end %d.%03d\n' $(( ${begin:-$now} / 1000000 )) $(( ${begin:-$now} / 1000 % 1000 )) \
        $(( now / 1000000 )) $(( now / 1000 % 1000 ))
      return 0
    fi
    if ! pid_alive "$pid"; then
      echo "failed: the updater ended (begun: $([ -n "$begin" ] && echo yes || echo no))"
      return 1
    fi
    if eval "$stop_cmd"; then
      echo "failed: stopped by $stop_cmd (begun: $([ -n "$begin" ] && echo yes || echo no))"
      return 1
    fi
    if [ "$now" -gt $(( limit * 1000000 )) ]; then
      echo "failed: time-out (begun: $([ -n "$begin" ] && echo yes || echo no))"
      return 1
    fi
    sleep 0.02
  done
}
