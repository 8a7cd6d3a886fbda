#!/usr/bin/env python3
"""Writes the download peers' inputs from a release's product ini, so that they fetch the same
URLs and check the same MD5s as the updater (the MD5 of the file as stored on the mirror, the first
field of each line).

Usage: peer_inputs.py INI VERSION OUTDIR PORT [PORT...]

Writes, for every file of the ini's "client" section, each fetched from one of the ports at random
(seeded, so every run of the benchmark draws the same):
  OUTDIR/curl.cfg    curl --config: url and output per file, below OUTDIR/dl-curl
  OUTDIR/curl.md5    md5sum -c list for the files curl wrote
  OUTDIR/aria2.txt   aria2c --input-file: the URL, then " dir=", " out=" and " checksum=md5=",
                     below OUTDIR/dl-aria2
"""
import os
import random
import sys
import urllib.parse

from productini import SECTION, read_files


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    ini, version, out = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    ports = sys.argv[4:]
    rng = random.Random(1)
    curl_dir = os.path.join(out, "dl-curl")
    aria_dir = os.path.join(out, "dl-aria2")
    with open(os.path.join(out, "curl.cfg"), "w") as curl, \
            open(os.path.join(out, "curl.md5"), "w") as sums, \
            open(os.path.join(out, "aria2.txt"), "w") as aria:
        for f in read_files(ini):
            stored, md5 = f.stored, f.md5
            url = "http://127.0.0.1:%s/%s/%s/%s" % (rng.choice(ports), version, SECTION,
                                                    urllib.parse.quote(stored))
            target = os.path.join(curl_dir, SECTION, stored)
            curl.write('url = "%s"\noutput = "%s"\n' % (url, target))
            sums.write("%s  %s\n" % (md5, target))
            aria.write("%s\n dir=%s\n out=%s\n checksum=md5=%s\n" % (
                url, aria_dir, os.path.join(SECTION, stored), md5))


if __name__ == "__main__":
    main()
