#!/usr/bin/env bash
# Installs what is needed, builds, and starts the updater from an installation directory of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
DEMO_DIR=${DEMO_DIR:-$PWD/$BUILD_DIR/demo/install}
mkdir -p "$DEMO_DIR"
cp "$BUILD_DIR/bin/update" "$DEMO_DIR/update"
if [ -z "${DISPLAY:-}" ]; then
  source scripts/xvfb.sh
  start_xvfb
  trap stop_xvfb EXIT
fi
# Type and version given, so that no update host is needed to start.
"$DEMO_DIR/update" client_linux_amd64 1 &
UPDATER=$!
sleep 3
xwd -root -silent | convert xwd:- "$BUILD_DIR/demo/window.png"
echo "Screenshot of the updater window: $BUILD_DIR/demo/window.png"
kill "$UPDATER" 2>/dev/null || true
wait "$UPDATER" 2>/dev/null || true
