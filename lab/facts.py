# SPDX-License-Identifier: GPL-2.0-only
"""The facts of the lab's C headers (include/ip175c_ioctl.h,
model/switch_core.h, board/init/board_protocol.h, fuzz/fuzzed_faults.h) as
the compiler reads them: lab/facts.c includes them and prints every fact the lab uses as one
JSON object, so no Python reads C text.

    load()                   the facts: the file SWADM_FACTS names (the build
                             tree's lab/facts.json, which ctest passes to
                             every Python test), else lab/facts.c compiled
                             with cc and run in a private folder; once per
                             process
    build(cc, first=())      lab/facts.c compiled with cc and run, with the
                             folders `first` searched for the headers before
                             the checkout's; its JSON text
    defines(cc, header)      the numeric macros of a system header as the
                             compiler cc defines them (cc -dM -E), aliases
                             resolved: {"EOPNOTSUPP": 95, ...}

    python3 -m lab.facts [--cc CC] OUT    writes build(CC) into OUT (the build
                             tree's step)

A program that does not compile, a file that cannot be read, a compiler
that cannot be run: each is a FactsError with the compiler's or the
system's words, never a guess.
"""
import argparse
import functools
import json
import os
import re
import subprocess
import sys
import tempfile

from . import ROOT, write_output

SOURCE = os.path.join(ROOT, "lab", "facts.c")
INCLUDES = tuple(os.path.join(ROOT, d) for d in ("include", "model", os.path.join("board", "init"), "fuzz"))
FLAGS = ("-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic")
ENVIRONMENT = "SWADM_FACTS"


class FactsError(Exception):
    pass


def _run(argv, what, **kw):
    try:
        p = subprocess.run(argv, capture_output=True, timeout=120, **kw)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise FactsError("%s: cannot run %s: %s" % (what, argv[0], e)) from None
    if p.returncode != 0:
        raise FactsError("%s failed (status %d):\n%s" % (what, p.returncode,
                                                         (p.stderr or p.stdout).decode(errors="replace")))
    return p.stdout


def build(cc="cc", first=()):
    with tempfile.TemporaryDirectory(prefix="swadm-facts-") as tmp:
        program = os.path.join(tmp, "facts")
        _run([cc, *FLAGS, *("-I" + d for d in (*first, *INCLUDES)), "-o", program, SOURCE],
             "%s %s" % (cc, os.path.relpath(SOURCE, ROOT)))
        return _run([program], "lab/facts.c's program").decode("ascii")


def _unique_keys(pairs):
    keys = [k for k, _ in pairs]
    twice = sorted({k for k in keys if keys.count(k) > 1})
    if twice:
        raise FactsError("lab/facts.c printed %s twice (a name listed twice in a header)" % ", ".join(twice))
    return dict(pairs)


def parse(text, where):
    try:
        return json.loads(text, object_pairs_hook=_unique_keys)
    except ValueError as e:
        raise FactsError("%s: not the facts' JSON: %s" % (where, e)) from None


@functools.cache
def load():
    path = os.environ.get(ENVIRONMENT)
    if not path:
        return parse(build(), "lab/facts.c's output")
    try:
        with open(path, encoding="ascii") as f:
            text = f.read()
    except OSError as e:
        raise FactsError("%s=%s: %s (the build tree writes it)" % (ENVIRONMENT, path, e)) from None
    return parse(text, path)


def defines(cc, header):
    out = _run([cc, "-dM", "-E", "-x", "c", "-"], "%s -dM -E on <%s>" % (cc, header),
               input=b"#include <%s>\n" % header.encode()).decode(errors="replace")
    written = dict(re.findall(r"^#define (\w+) (\w+)$", out, re.M))
    numbers = {}
    for name, value in written.items():
        seen = [name]
        while value in written and value not in seen:
            seen.append(value)
            value = written[value]
        if re.fullmatch(r"[0-9]+", value):
            numbers[name] = int(value)
    return numbers


def main():
    ap = argparse.ArgumentParser(description="Writes the facts of the lab's C headers as JSON.")
    ap.add_argument("--cc", default="cc", help="the build machine's C compiler (default cc)")
    ap.add_argument("out")
    args = ap.parse_args()
    try:
        text = build(args.cc)
        parse(text, "lab/facts.c's output")
    except FactsError as e:
        sys.exit("lab.facts: %s" % e)
    write_output(args.out, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
