#!/usr/bin/env bash
# The long power-cut run: the real updater installs a generated release of a few hundred files,
# itself included, on the modelled disk (tests/support/powercutfs), and the power is cut after CUTS
# durable points chosen at random over the replacement and deletion steps; after each cut the next
# start must find the old installation or the new release, and its run must end with the new one.
# Prints one line per cut and the counts.
# Usage: scripts/powercut.sh [CUTS [FILES [SEED]]]   (defaults: 200 cuts, 300 files, random seed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD_DIR" -j2 --target update update_devkey corvela-powercutfs tst_powercut
export CORVELA_POWERCUT_CUTS=${1:-200}
export CORVELA_POWERCUT_FILES=${2:-300}
[ -n "${3:-}" ] && export CORVELA_POWERCUT_SEED=$3
# Each cut takes seconds: far more than Qt Test's five minutes for one test function.
export QTEST_FUNCTION_TIMEOUT=${QTEST_FUNCTION_TIMEOUT:-14400000}
# The test starts a private Xvfb display of its own when none is given.
cd "$BUILD_DIR/tests/tst_powercut"
exec ./tst_powercut -maxwarnings 0
