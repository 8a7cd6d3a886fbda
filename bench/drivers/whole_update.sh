# Sourced by bench/drivers/run.sh and bench/drivers/line.sh after scripts/lib/harness.sh: one whole update with the
# real updater, as a user's machine runs it.
#
#   whole_update DIR SOURCE OUT [BASE_PATH [SECONDS]]
#
# Makes DIR/install, a copy of the client installation SOURCE with the updater beside it (mirrors
# of start_mirrors, their URLs ending in BASE_PATH when given, e.g. "delta/"), runs
# `update --nouser TYPE 2` there under Xvfb (DISPLAY) and waits for the run to end. OUT.out gets the
# updater's output, OUT.time `/usr/bin/time -v`, OUT.probe the stall probe's report. Sets
# WHOLE_RESULT to watch_run's "begin SECONDS end SECONDS", or to "failed: ..." and returns 1 if the
# run did not end well within SECONDS (default 600) or the updater showed a message box (a cancelled
# run, an error); then OUT.log holds the run's log from the window and OUT.png the screen. Not for a subshell: the updater is tracked by the caller's
# harness, so that it is stopped however the script ends.
whole_update() {
  local dir=$1 source=$2 out=$3 base=${4:-} limit=${5:-600} inst=$1/install utmp=$1/tmp timer updater
  rm -rf "$dir"
  mkdir -p "$utmp"
  mkdir -m 700 "$dir/xdg"
  install_client "$source" "$inst"
  [ -z "$base" ] || sed -i "s#^url=\(http://127.0.0.1:[0-9]*/\)\$#url=\1$base#" "$inst/mirrors.ini"
  sync
  # The product type and version on the command line: the version asked for wins over the update
  # host's answer.
  (cd "$inst" && exec env CORVELA_STALL_PROBE="$out.probe" TMPDIR="$utmp" XDG_RUNTIME_DIR="$dir/xdg" \
     /usr/bin/time -v -o "$out.time" ./update --nouser "$TYPE" 2) > "$out.out" 2>&1 &
  timer=$!
  track "$timer"
  updater=
  for _ in $(seq 1 100); do
    updater=$(pgrep -P "$timer" -x update || true)
    [ -n "$updater" ] && break
    sleep 0.05
  done
  if [ -z "$updater" ]; then
    WHOLE_RESULT="failed: the updater did not start: $(head -c 300 "$out.out")"
    return 1
  fi
  WHOLE_RESULT=$(watch_run "$inst" "$utmp" "$updater" "$limit" false message_box_shown) || true
  case "$WHOLE_RESULT" in begin*) ;; *) record_failure "$out" ;; esac
  kill "$updater" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
  case "$WHOLE_RESULT" in begin*) return 0 ;; *) return 1 ;; esac
}

# same_tree EXPECTED INSTALL: true when every file of EXPECTED is in INSTALL with the same bytes
# (INSTALL may hold more: the updater and its own files).
same_tree() {
  ! diff -rq "$1" "$2" | grep -v "^Only in $2"
}

# True when the updater shows a message box ("Error", or "Update" for a cancelled run). Asks the X
# server at most once a second, so that watching costs the measured run next to nothing.
message_box_shown() {
  [ "${BOX_CHECKED_AT:-}" = "$EPOCHSECONDS" ] && return 1
  BOX_CHECKED_AT=$EPOCHSECONDS
  xdotool search --onlyvisible --name '^(Error|Update)$' > /dev/null 2>&1
}

# record_failure OUT: OUT.png gets the screen as the run left it (with its message box), OUT.log
# the run's log as the window's "Details" shows it. Best effort, as a user would do it: close the
# message box, open the details, copy them.
record_failure() {
  local box window WIDTH HEIGHT
  xwd -root -silent 2>/dev/null | convert xwd:- "$1.png" 2>/dev/null || true
  for box in $(xdotool search --onlyvisible --name '^(Error|Update)$' 2>/dev/null); do
    xdotool windowfocus --sync "$box" key Return 2>/dev/null || true
  done
  window=$(xdotool search --onlyvisible --name '^Corvela 3 Client Update$' 2>/dev/null | head -1) || true
  if [ -n "$window" ] && eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)"; then
    xdotool mousemove --window "$window" 45 $((HEIGHT - 22)) click 1 2>/dev/null || true
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)" || true
    xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT - 90)) click 1 2>/dev/null || true
    xdotool windowfocus --sync "$window" key ctrl+a key ctrl+c 2>/dev/null || true
    sleep 0.5
    timeout 5 xclip -o -selection clipboard > "$1.log" 2>/dev/null || true
  fi
}
