#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Writes the fuzz target's seed inputs from the table's cases.

    seed_corpus.py [--table tests/e2e/cases.toml] OUTDIR

Each command line of the table's cases ([[case]]) becomes one input per
fault the fuzz input can name: none (the driver answers as the model
does), and each fault the target names (fuzz/fuzzed_faults.h, through
lab.facts) with operand 5 (EIO for fail). The input layout is described at the top of
front_end_fuzz.cpp: byte 0 holds argc in bits 0-2 and the fault in bits
3-5 (0 none, else its place in fuzzed_faults plus one); byte 1 the operand
minus one; then the words, each ended by a NUL byte.
"""
import argparse
import errno
import hashlib
import os
import sys

from lab import facts, faults, paths, run, table

MAX_ARGC = 7
FAULT_SHIFT = 3
OPERAND = errno.EIO  # 5, also the result of answer


def fuzzed_faults():
    """The faults the target's inputs name, in its order; each must be a
    fault of lab.faults."""
    names = facts.load()["fuzzed_faults"]
    if not names or any(n not in faults.KINDS for n in names):
        raise ValueError("fuzz/fuzzed_faults.h: %r are not all faults of lab.faults" % (names,))
    return names


def inputs(args):
    words = [b"swadm"] + [run.encode(a) for a in args]
    argc = min(len(words), MAX_ARGC)
    tail = b"\0".join(words[:argc])
    yield bytes([argc, 0]) + tail
    for row, _ in enumerate(fuzzed_faults(), 1):
        yield bytes([argc | row << FAULT_SHIFT, OPERAND - 1]) + tail


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--table", default=table.TABLE)
    ap.add_argument("outdir")
    args = ap.parse_args()
    try:
        cases = table.load(args.table).case
    except (table.TableError, OSError) as e:
        print("seed_corpus.py: %s" % e, file=sys.stderr)
        return 1
    # OUTDIR through the path rule, its missing folders made one at a time.
    try:
        outdir = paths.open_dir(args.outdir, make=True)
        try:
            for case in cases:
                for data in inputs(case.args):
                    paths.write_file(outdir, hashlib.sha1(data).hexdigest(), data)
        finally:
            os.close(outdir)
    except paths.Refused as e:
        print("seed_corpus.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
