#!/usr/bin/env bash
# The benchmark's one entry: runs bench/drivers/run.sh, which builds, generates the data set, times
# the updater against general tools and writes bench/RESULTS.md. Its header lists the settings.
#
#   bash bench/run.sh
#
# bench/ holds the report (RESULTS.md, with its reading in notes.md), programs/ the C++ benchmark
# programs, datasets/ the Python programs that make and describe the data, drivers/ the scripts
# that run everything.
exec bash "$(dirname "$0")/drivers/run.sh" "$@"
