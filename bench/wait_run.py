#!/usr/bin/env python3
"""Watches an installation while the updater runs and prints when its run began and ended.

Usage: wait_run.py INSTALL TMPDIR PID TIMEOUT
The run has begun when update.ini holds the session record ("[current]"), and has finished once
the record is gone again and the run's temporary directory (TMPDIR/corvela_temp_N) with it (the
updater removes both just before it reports success). Prints "begin SECONDS end SECONDS" relative to this script's start,
or "failed ..." when the process ends or the time runs out first.
"""
import os
import sys
import time


def has_record(install):
    try:
        with open(os.path.join(install, "update.ini")) as f:
            return "[current]" in f.read()
    except OSError:
        return False


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def main():
    install, tmp, pid, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    start = time.monotonic()
    begin = None
    while time.monotonic() - start < timeout:
        now = time.monotonic() - start
        if begin is None:
            if has_record(install):
                begin = now
        elif not has_record(install) and not any(n.startswith("corvela_temp_") for n in os.listdir(tmp)):
            print("begin %.3f end %.3f" % (begin, now))
            return 0
        if not alive(pid):
            print("failed: the updater ended (begun: %s)" % (begin is not None))
            return 1
        time.sleep(0.02)
    print("failed: time-out (begun: %s)" % (begin is not None))
    return 1


if __name__ == "__main__":
    sys.exit(main())
