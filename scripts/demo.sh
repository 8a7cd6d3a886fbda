#!/usr/bin/env bash
# Installs what is needed, builds, and starts the updater from an installation directory of its own.
# With a display the window stays open; without one it runs under Xvfb and a screenshot is saved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
DEMO_DIR=$PWD/$BUILD_DIR/demo/install
mkdir -p "$DEMO_DIR"
cp "$BUILD_DIR/bin/update" "$DEMO_DIR/update"
# Type and version are given, so no update host is needed to start.
if [ -n "${DISPLAY:-}" ]; then
  exec "$DEMO_DIR/update" client_linux_amd64 1
fi
source scripts/xvfb.sh
start_xvfb
trap stop_xvfb EXIT
"$DEMO_DIR/update" client_linux_amd64 1 &
UPDATER=$!
sleep 3
xwd -root -silent | convert xwd:- "$BUILD_DIR/demo/window.png"
echo "Screenshot of the updater window: $BUILD_DIR/demo/window.png"
kill "$UPDATER" 2>/dev/null || true
wait "$UPDATER" 2>/dev/null || true
