#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Writes the fuzz target's seed inputs from the end-to-end table.

    seed_corpus.py [--cases tests/e2e/cases.toml] OUTDIR

Each command line of the table becomes one input per fault the fuzz input
can name: none (the driver answers as the model does), fail EIO, answer 5
and no-socket. The input layout is described at the top of
front_end_fuzz.cpp: byte 0 holds argc in bits 0-2, no-socket in bit 3 and
the fault (0 none, 1 fail, 2 answer) in bits 4-5; byte 1 the errno or
result minus one; then the words, each ended by a NUL byte.
"""
import argparse
import errno
import hashlib
import os
import sys

from harness import run, table

MAX_ARGC = 7
NO_SOCKET = 1 << 3
FAULTS = ((0 << 4, 0), (1 << 4, errno.EIO - 1), (2 << 4, 5 - 1))


def inputs(args):
    words = [b"swadm"] + [run.encode(a) for a in args]
    argc = min(len(words), MAX_ARGC)
    tail = b"\0".join(words[:argc])
    for bits, parameter in FAULTS:
        yield bytes([argc | bits, parameter]) + tail
    yield bytes([argc | NO_SOCKET, 0]) + tail


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default=table.TABLE)
    ap.add_argument("outdir")
    args = ap.parse_args()
    try:
        cases = table.load(args.cases)
    except (table.TableError, OSError) as e:
        print("seed_corpus.py: %s" % e, file=sys.stderr)
        return 1
    os.makedirs(args.outdir, exist_ok=True)
    for case in cases:
        for data in inputs(case.args):
            with open(os.path.join(args.outdir, hashlib.sha1(data).hexdigest()), "wb") as out:
                out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
