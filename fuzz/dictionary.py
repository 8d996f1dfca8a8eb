#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Writes the fuzz target's libFuzzer dictionary: every word the front end
compares against, from the command table (lab.commands), as written and
in capitals (the words match whatever their case), then the operand
fragments of fuzz/operands.dict.

    dictionary.py OUT
"""
import os
import sys

from lab import ROOT, commands

OPERANDS = os.path.join(ROOT, "fuzz", "operands.dict")


def entries():
    words = [w.decode("ascii") for w in commands.WORDS]
    return list(dict.fromkeys(words + [w.upper() for w in words]))


def main():
    if len(sys.argv) != 2:
        print("usage: dictionary.py OUT", file=sys.stderr)
        return 2
    with open(OPERANDS, encoding="ascii") as f:
        fragments = f.read()
    with open(sys.argv[1], "w", encoding="ascii") as f:
        f.write("# Written by fuzz/dictionary.py from lab.commands and fuzz/operands.dict.\n")
        f.write("".join('"%s"\n' % w for w in entries()))
        f.write(fragments)
    return 0


if __name__ == "__main__":
    sys.exit(main())
