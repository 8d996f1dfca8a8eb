#!/usr/bin/env python3
"""Writes the fuzz target's seed inputs from the end-to-end table.

Each case's command line becomes three inputs, one per way the driver
answers (as the model does, failing with EIO, with a positive result), and
one more with a failing socket. The input layout is described at the top of
front_end_fuzz.cpp.
"""
import hashlib
import json
import os
import sys

MAX_ARGC = 7
SOCKET_FAILS = 1 << 3
DRIVERS = (0 << 4, 1 << 4, 2 << 4)
EIO_MINUS_ONE = 4


def encode(text):
    return text.encode("utf-8", "surrogateescape")


def inputs(case):
    words = [b"swadm"] + [encode(a) for a in case["args"]]
    argc = min(len(words), MAX_ARGC)
    tail = b"\0".join(words[:argc])
    for driver in DRIVERS:
        yield bytes([argc | driver, EIO_MINUS_ONE]) + tail
    yield bytes([argc | SOCKET_FAILS, 0]) + tail


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: seed_corpus.py CASES.json OUTDIR")
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    os.makedirs(sys.argv[2], exist_ok=True)
    for case in cases:
        for data in inputs(case):
            name = hashlib.sha1(data).hexdigest()
            with open(os.path.join(sys.argv[2], name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
