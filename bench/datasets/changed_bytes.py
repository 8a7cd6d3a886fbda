#!/usr/bin/env python3
"""How much of a release an installation of an older version lacks: the files whose installed form
differs from (or is missing in) OLD_TREE, and their bytes as stored on the mirror, which is what an
update without deltas fetches for them.

Usage: changed_bytes.py INI OLD_TREE      prints "changed_files N changed_bytes B"
"""
import hashlib
import os
import sys

from productini import read_files


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    count = total = 0
    for f in read_files(sys.argv[1]):
        old = os.path.join(sys.argv[2], f.installed)
        if not os.path.isfile(old) or md5_of(old) != f.installed_md5:
            count += 1
            total += f.size
    print("changed_files %d changed_bytes %d" % (count, total))


if __name__ == "__main__":
    main()
