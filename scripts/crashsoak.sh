#!/usr/bin/env bash
# The long crash-convergence soak: the real updater on a generated release of a few hundred files,
# killed with SIGKILL at KILLS random moments spread over the five steps of its run, started again
# each time, and the installation compared with the release at the end. Prints the counts.
# Usage: scripts/crashsoak.sh [KILLS [FILES [SEED]]]   (defaults: 50 kills, 300 files, random seed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
source scripts/lib/ccache.sh
cmake -S . -B "$BUILD_DIR" "${CCACHE_LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j2 --target update tst_crashsoak
export CORVELA_SOAK_KILLS=${1:-50}
export CORVELA_SOAK_FILES=${2:-300}
[ -n "${3:-}" ] && export CORVELA_SOAK_SEED=$3
# The test starts a private Xvfb display of its own when none is given.
cd "$BUILD_DIR/tests/tst_crashsoak"
exec ./tst_crashsoak -maxwarnings 0
