# Sourced by the scripts: starts a private Xvfb display for the window tests and stops it again.
# Xvfb picks a free display itself (-displayfd) and writes its number only once it accepts
# connections; a socket file alone can appear before that.
start_xvfb() {
  local out n=
  out=$(mktemp)
  Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$out" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 150); do
    # read succeeds only on a whole line: the number is complete.
    if read -r n < "$out" && [ -n "$n" ]; then
      rm -f "$out"
      export DISPLAY=":$n"
      return 0
    fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$out"
  stop_xvfb
  echo "could not start Xvfb" >&2
  return 1
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
}
