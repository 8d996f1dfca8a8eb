#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Tests of the command-line options of the scripts a user meets.

Each script runs from a copy of itself and the path rule's helpers in an
empty folder, so that whatever it does lands there and can be seen. Run by scripts/test
(step "scripts"); ends with "N passed, N failed".
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from lab import ROOT, results

# (script, arguments that must be refused with status 2)
REFUSED = [
    ("scripts/test", ["--bogus"]),
    ("scripts/test", ["--only"]),
    ("scripts/test", ["--only", "no-such-step"]),
    ("scripts/test", ["--jobs"]),
    ("scripts/test", ["--jobs", "0"]),
    ("scripts/fuzz", ["--bogus"]),
    ("scripts/fuzz", ["--runs"]),
    ("scripts/fuzz", ["--seconds"]),
    ("scripts/fuzz", ["--runs", "many"]),
    ("scripts/analyze", []),
    ("scripts/analyze", ["--bogus"]),
    ("scripts/analyze", ["cppcheck", "clang-tidy"]),
    ("man/lint", ["--bogus"]),
    ("scripts/release", []),
    ("scripts/release", ["--bogus"]),
    ("scripts/release", ["out", "again"]),
    ("cmake/mips-toolchain.sh", []),
    ("cmake/mips-toolchain.sh", ["glibc"]),
    ("cmake/mips-toolchain.sh", ["--arch"]),
    ("cmake/mips-toolchain.sh", ["--arch", "x86", "musl"]),
    ("cmake/mips-toolchain.sh", ["--jobs", "x", "musl"]),
    ("cmake/mips-toolchain.sh", ["--bogus", "musl"]),
    ("cmake/mips-toolchain.sh", ["musl", "a", "b"]),
    ("scripts/apt-private", []),
    ("scripts/apt-private", ["build/apt"]),
    ("scripts/apt-private", ["--etc"]),
]
SCRIPTS = sorted({script for script, _ in REFUSED})
# What the scripts take from the checkout beside themselves.
HELPERS = ["scripts/lib/paths.sh", "lab/__init__.py", "lab/paths.py"]


def run(script, args):
    """Runs a copy of script in an empty tree: (result, files it left)."""
    with tempfile.TemporaryDirectory() as tree:
        for name in [script] + HELPERS:
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(tree, name))
        r = subprocess.run([os.path.join(tree, script)] + args, cwd=tree, capture_output=True,
                           text=True, timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        left = sorted(os.path.relpath(os.path.join(d, f), tree)
                      for d, _, files in os.walk(tree) for f in files)
        for name in [script] + HELPERS:
            left.remove(name)
    return r, left


class Options(unittest.TestCase):
    # Catches a --help that starts the work (installs, builds, runs a suite)
    # instead of printing the usage and stopping.
    def test_help_prints_usage_and_does_nothing_else(self):
        for script in SCRIPTS:
            with self.subTest(script=script):
                r, left = run(script, ["--help"])
                self.assertEqual((r.returncode, r.stderr, left), (0, "", []))
                self.assertTrue(r.stdout.startswith("usage: " + script), r.stdout)

    # Catches an unknown or incomplete option that runs anyway, dies on an
    # unbound variable, or says more than one line.
    def test_bad_options_are_refused_in_one_line(self):
        for script, args in REFUSED:
            with self.subTest(script=script, args=args):
                r, left = run(script, args)
                self.assertEqual((r.returncode, r.stdout, left), (2, "", []))
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(script + ": "), r.stderr)


if __name__ == "__main__":
    results.unittest_main()
