# Sourced by bench/run.sh and bench/line.sh after scripts/lib/harness.sh: one whole update with the
# real updater, as a user's machine runs it.
#
#   whole_update DIR SOURCE OUT [BASE_PATH]
#
# Makes DIR/install, a copy of the client installation SOURCE with the updater beside it (mirrors
# of start_mirrors, their URLs ending in BASE_PATH when given, e.g. "delta/"), runs
# `update --nouser TYPE 2` there under Xvfb (DISPLAY) and waits for the run to end. OUT.out gets the
# updater's output, OUT.time `/usr/bin/time -v`, OUT.probe the stall probe's report. Sets
# WHOLE_RESULT to watch_run's "begin SECONDS end SECONDS", or to "failed: ..." and returns 1 if the
# run did not end well within 600 seconds. Not for a subshell: the updater is tracked by the caller's
# harness, so that it is stopped however the script ends.
whole_update() {
  local dir=$1 source=$2 out=$3 base=${4:-} inst=$1/install utmp=$1/tmp timer updater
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
  WHOLE_RESULT=$(watch_run "$inst" "$utmp" "$updater" 600) || true
  kill "$updater" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
  case "$WHOLE_RESULT" in begin*) return 0 ;; *) return 1 ;; esac
}

# same_tree EXPECTED INSTALL: true when every file of EXPECTED is in INSTALL with the same bytes
# (INSTALL may hold more: the updater and its own files).
same_tree() {
  ! diff -rq "$1" "$2" | grep -v "^Only in $2"
}
