#!/usr/bin/env bash
# The whole system on this machine: a client installation of version 1, a version 2 release built
# and signed with corvela-release, two loopback mirrors (nginx) serving it, the update host
# (corvela-updatehost) on loopback, and the updater bringing the installation to version 2.
# The installation holds the relocatable updater (scripts/bundle.sh) as a vendor ships it, Qt and
# its plug-ins beside it. With a display the window opens for you; without one it runs under Xvfb
# with "--nouser", and the script saves a screenshot, prints the run's log and checks the
# installation against version 2. Everything lives in build/demo (or $BUILD_DIR/demo); every
# process started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
HARNESS_NAME=demo
source scripts/lib/harness.sh
bash scripts/setup.sh
# Only what the demo runs: the updater and the vendor tools, not the test suite.
harness_build update corvela-release corvela-sign corvela-updatehost
DEMO=$BUILD_DIR/demo
TYPE=client_linux_amd64
KEY=$ROOT/keys/dev-private.key
WINDOW_TITLE='Corvela 3 Client Update'
# The updater asks the update host on these fixed ports.
VERSION_PORT=17384
BANNER_PORT=2009

# A stand-in for the client: a launcher script, a program, a library, data and documentation.
make_client() {
  local dir=$1 version=$2
  mkdir -p "$dir/lib" "$dir/sounds" "$dir/docs"
  cat > "$dir/cv3client_runscript.sh" <<'EOF'
#!/bin/sh
# Starts the Corvela client from its installation directory.
cd "$(dirname "$0")" && exec ./cv3client_linux_amd64 "$@"
EOF
  printf '#!/bin/sh\necho "Corvela 3 client, version %s"\n' "$version" > "$dir/cv3client_linux_amd64"
  chmod +x "$dir/cv3client_runscript.sh" "$dir/cv3client_linux_amd64"
  head -c 200000 /dev/urandom > "$dir/lib/libcorvelavoice.so"
  for chapter in $(seq 1 400); do
    echo "Chapter $chapter of the Corvela 3 manual, release $version: press the button and talk."
  done > "$dir/docs/manual.txt"
}

say "Demo directory $DEMO"
rm -rf "$DEMO"
mkdir -p "$DEMO/tmp"

# Version 1, and version 2 with changed files (program, library, manual), one added file
# (a plug-in), one deleted file (the release notes of version 1); the manual is stored compressed.
make_client "$DEMO/client-1" 1
head -c 300000 /dev/urandom > "$DEMO/client-1/sounds/ring.wav"
echo "Release notes of version 1" > "$DEMO/client-1/release-notes-1.txt"
make_client "$DEMO/client-2" 2
cp "$DEMO/client-1/sounds/ring.wav" "$DEMO/client-2/sounds/ring.wav"
mkdir -p "$DEMO/client-2/plugins"
head -c 50000 /dev/urandom > "$DEMO/client-2/plugins/translator.so"

say "Building the releases with corvela-release"
"$BIN/corvela-release" build --type "$TYPE" --version 1 --key "$KEY" --out "$DEMO/mirror" \
  --compress none "$DEMO/client-1"
"$BIN/corvela-release" build --type "$TYPE" --version 2 --key "$KEY" --out "$DEMO/mirror" \
  --compress glob:docs/manual.txt --previous "$DEMO/mirror/1" "$DEMO/client-2"
echo "Product ini of version 2 ($DEMO/mirror/2/$TYPE.ini):"
sed 's/^/  /' "$DEMO/mirror/2/$TYPE.ini"

# The banner that the update host points to, served by the mirrors' nginx.
convert -size 468x60 gradient:'#123c7a'-'#2f80d0' -gravity center -fill white -pointsize 22 \
  -annotate 0 'Corvela 3 - version 2 is here' "$DEMO/mirror/banner.png" 2>/dev/null \
  || convert -size 468x60 gradient:'#123c7a'-'#2f80d0' "$DEMO/mirror/banner.png"

say "Starting two mirrors (nginx) on loopback"
start_mirrors "$DEMO/nginx" "$DEMO/mirror" "2/$TYPE.ini" 1 "access_log $DEMO/nginx/access.log" \
  || die "the mirrors did not start"
track "$MIRRORS_PID"
for port in "$PORT1" "$PORT2"; do echo "  mirror http://127.0.0.1:$port/ serves version 2"; done

say "Starting the update host (corvela-updatehost) on 127.0.0.1"
for port in $VERSION_PORT $BANNER_PORT; do
  udp_port_taken "$port" && die "UDP port $port on 127.0.0.1 is taken (another demo running?)"
done
cat > "$DEMO/updatehost.ini" <<EOF
[versions]
stable=2
[banner]
picture=http://127.0.0.1:$PORT1/banner.png
page=http://127.0.0.1:$PORT1/
EOF
start_updatehost "$DEMO/updatehost.log" --address 127.0.0.1 "$DEMO/updatehost.ini" \
  || die "the update host did not start: $(cat "$DEMO/updatehost.log")"
sed 's/^/  /' "$DEMO/updatehost.log"

say "Making the relocatable updater (scripts/bundle.sh) in $DEMO/bundle"
bash scripts/bundle.sh --build-dir "$BUILD_DIR" "$DEMO/bundle"

say "Installing version 1 with the bundled updater in $DEMO/install"
install_client "$DEMO/client-1" "$DEMO/install"
cp -a "$DEMO/bundle/." "$DEMO/install/"
(cd "$DEMO/install" && find . -type f -not -path './update-runtime/*' | sort | sed 's|^\./|  |')
echo "  and the updater's $(find "$DEMO/install/update-runtime" -type f | wc -l) libraries and plug-ins in update-runtime/"

# The installation equals version 2: every file of client-2, nothing of version 1 that version 2
# dropped, and besides them only the updater's own files.
check_installation() {
  local quiet=${1:-}
  local ok=0 file
  while IFS= read -r file; do
    if [ ! -f "$DEMO/install/$file" ]; then
      [ -z "$quiet" ] && echo "  MISSING  $file"
      ok=1
    elif cmp -s "$DEMO/client-2/$file" "$DEMO/install/$file"; then
      [ -z "$quiet" ] && echo "  ok       $file  $(md5sum < "$DEMO/install/$file" | cut -c1-32)"
    else
      [ -z "$quiet" ] && echo "  DIFFERS  $file"
      ok=1
    fi
  done < <(cd "$DEMO/client-2" && find . -type f | sed 's|^\./||' | sort)
  while IFS= read -r file; do
    case "$file" in
      update|update.ini|mirrors.ini|qt.conf|update-runtime/*|translations/qt_*.qm|translations/qtbase_*.qm) ;;
      *) if [ ! -f "$DEMO/client-2/$file" ]; then
           [ -z "$quiet" ] && echo "  EXTRA    $file"
           ok=1
         fi ;;
    esac
  done < <(cd "$DEMO/install" && find . -type f | sed 's|^\./||' | sort)
  return $ok
}

if [ -n "${DISPLAY:-}" ]; then
  say "Starting the updater on $DISPLAY: press \"Start Update\", then close the window"
  (cd "$DEMO/install" && TMPDIR=$DEMO/tmp ./update) || echo "the updater ended with status $?"
else
  say "No display: running the updater under Xvfb with --nouser"
  start_xvfb || die "Xvfb did not start"
  # Qt's runtime directory would otherwise land in TMPDIR, beside the session directories.
  mkdir -p -m 0700 "$DEMO/runtime"
  (cd "$DEMO/install" && exec env TMPDIR="$DEMO/tmp" XDG_RUNTIME_DIR="$DEMO/runtime" ./update --nouser) > "$DEMO/update.out" 2>&1 &
  UPDATER=$!
  track "$UPDATER"
  WINDOW=
  for _ in $(seq 1 100); do
    WINDOW=$(xdotool search --onlyvisible --name "^$WINDOW_TITLE\$" 2>/dev/null | head -1) && [ -n "$WINDOW" ] && break
    kill -0 "$UPDATER" 2>/dev/null || die "the updater ended at start-up: $(cat "$DEMO/update.out")"
    sleep 0.1
  done
  [ -n "$WINDOW" ] || die "the updater's window did not appear"
  echo "  window $WINDOW is up; the run starts two seconds after it appeared"
  # A run this small may come and go between two looks: then the installed files tell.
  result=$(watch_run "$DEMO/install" "$DEMO/tmp" "$UPDATER" 120 "check_installation quiet" \
             "xdotool search --onlyvisible --name '^(Error|Update)\$' >/dev/null 2>&1") || true
  sleep 1 # let the window paint its final state
  eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
  # "Details" (bottom left) shows the log; it is copied out with the keyboard, as a user would.
  xdotool mousemove --window "$WINDOW" 45 $((HEIGHT - 22)) click 1
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
  xdotool mousemove --window "$WINDOW" $((WIDTH / 2)) $((HEIGHT - 90)) click 1
  xdotool windowfocus --sync "$WINDOW" key ctrl+a key ctrl+c 2>/dev/null || true
  sleep 0.5
  xwd -id "$WINDOW" -silent | convert xwd:- "$DEMO/window.png"
  LOG=$(timeout 5 xclip -o -selection clipboard 2>/dev/null || true)
  say "The updater's log (its window's Details)"
  if [ -n "$LOG" ]; then
    printf '%s\n' "$LOG" | sed 's/^/  /'
  else
    echo "  (the log could not be copied out of the window; it is on the screenshot)"
  fi
  echo "Screenshot of the finished window: $DEMO/window.png"
  case "$result" in
    begin*) ;;
    *) die "the update did not finish ($result); see $DEMO/window.png and $DEMO/update.out" ;;
  esac
fi

say "Installation $DEMO/install against version 2 ($DEMO/client-2)"
if check_installation; then
  echo "The installation now equals version 2."
else
  die "the installation does not equal version 2"
fi
echo "Served by the mirrors: $(wc -l < "$DEMO/nginx/access.log") requests (log: $DEMO/nginx/access.log)"
