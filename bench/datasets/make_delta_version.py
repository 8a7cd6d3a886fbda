#!/usr/bin/env python3
"""Writes a version of a client build that differs little from another, for the delta benchmark.

Usage: make_delta_version.py OLD NEW [--fraction F]

NEW becomes a copy of OLD in which data/world.pak has F (default 0.01) of its bytes replaced by
random ones, spread over four places, and a few small files changed: four text pages get a line
of their own in the middle, one library a changed 4 KB block. Everything else is copied unchanged.
Prints the changed paths.
"""
import os
import random
import shutil
import sys

PLACES = 4
PAGES = ["docs/part0/page000.txt", "docs/part3/page123.txt", "docs/part5/page255.txt",
         "docs/part9/page499.txt"]
LIBRARY = "lib/libmodule07.so"


def overwrite(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    fraction = float(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--fraction" else 0.01
    if os.path.exists(new):
        sys.exit("%s exists" % new)
    shutil.copytree(old, new, symlinks=True)
    rng = random.Random(20270101)

    # The large file: four runs of new bytes at a quarter, a third... of the way, so that a patch
    # has to find its way back into the old file after each.
    big = os.path.join(new, "data", "world.pak")
    size = os.path.getsize(big)
    run = int(size * fraction) // PLACES
    for i in range(PLACES):
        offset = size * (2 * i + 1) // (2 * PLACES) - run // 2
        overwrite(big, offset, rng.randbytes(run))
    print("data/world.pak: %d bytes in %d places" % (run * PLACES, PLACES))

    for rel in PAGES:
        path = os.path.join(new, rel)
        with open(path, "rb") as f:
            text = f.read()
        middle = text.find(b"\n", len(text) // 2) + 1
        with open(path, "wb") as f:
            f.write(text[:middle] + b"Changed in this version: %s.\n" % rel.encode() + text[middle:])
        print(rel)

    lib = os.path.join(new, LIBRARY)
    overwrite(lib, os.path.getsize(lib) // 2, rng.randbytes(4096))
    print(LIBRARY)


if __name__ == "__main__":
    main()
