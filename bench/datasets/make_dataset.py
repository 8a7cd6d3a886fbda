#!/usr/bin/env python3
"""Writes two versions of a client build for the benchmarks: DIR/client-1 and DIR/client-2.

Each holds about 420 MB in 551 files: one program data file of 200 MB, fifty libraries and packs
of 2 MB (random bytes, which do not compress; the seven packs are text), and five hundred
text-like files of 100 to 380 KB in ten directories. Version 2 differs from version 1 in every
file (a different first line or block), so an update from 1 to 2 replaces everything.

Usage: make_dataset.py DIR [--scale F]   (F scales every size; 1.0 gives the sizes above)
"""
import os
import random
import sys

MB = 1024 * 1024


def text_pool(rng, size):
    # Words of a small vocabulary in lines of varying length: compresses like prose (about 3:1).
    syllables = ["cor", "ve", "la", "voice", "chan", "nel", "mu", "te", "talk", "serv", "er",
                 "push", "to", "ro", "om", "key", "bind", "ing", "au", "dio", "codec", "pa", "ck",
                 "et", "lat", "ency", "mic", "gain", "echo", "can", "cel", "user", "name"]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(3000)]
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(words, k=rng.randint(4, 16))) + (".\n" if rng.random() < 0.7 else "\n")
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def text_content(rng, pool, size):
    # Pieces of the pool from random places: every file is different, and text-like throughout.
    parts = []
    left = size
    while left > 0:
        piece = min(left, rng.randint(4096, 65536))
        start = rng.randrange(0, len(pool) - piece)
        parts.append(pool[start:start + piece])
        left -= piece
    return b"".join(parts)


def write_both(root, rel, content, text):
    for version in (1, 2):
        path = os.path.join(root, "client-%d" % version, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if text:
            head = ("Corvela 3 client, version %d, %s\n" % (version, rel)).encode()
        else:
            head = version.to_bytes(1, "little") * 16
        with open(path, "wb") as f:
            f.write(head)
            f.write(content[len(head):] if len(content) > len(head) else b"")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    scale = float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--scale" else 1.0
    rng = random.Random(20261212)
    pool = text_pool(rng, 8 * MB)

    # The program's data: one large file, written in pieces to keep this script's memory small.
    big = int(200 * MB * scale)
    for version in (1, 2):
        path = os.path.join(root, "client-%d" % version, "data", "world.pak")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        piece_rng = random.Random(7)
        with open(path, "wb") as f:
            f.write(version.to_bytes(1, "little") * 16)
            left = big - 16
            while left > 0:
                n = min(left, 8 * MB)
                f.write(piece_rng.randbytes(n))
                left -= n

    for i in range(43):
        write_both(root, "lib/libmodule%02d.so" % i, rng.randbytes(int(2 * MB * scale)), False)
    for i in range(7):
        write_both(root, "res/pack%02d.dat" % i, text_content(rng, pool, int(2 * MB * scale)), True)
    for i in range(500):
        size = int(rng.randint(100, 380) * 1024 * scale)
        write_both(root, "docs/part%d/page%03d.txt" % (i % 10, i), text_content(rng, pool, size), True)


if __name__ == "__main__":
    main()
