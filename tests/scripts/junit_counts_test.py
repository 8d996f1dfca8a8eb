#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Tests of scripts/junit_counts.py against JUnit files as ctest writes them.

Run by scripts/test (step "scripts"); ends with "N passed, N failed".
"""
import os
import subprocess
import sys
import tempfile
import unittest

from lab import ROOT, results

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(ROOT, "scripts", "junit_counts.py")

# One test of every kind, in the form ctest 3.25 writes them.
CASES = {
    "run": '<testcase name="{n}" status="run"><system-out></system-out></testcase>',
    "fail": '<testcase name="{n}" status="fail"><failure message=""/>'
    "<system-out>e2e row x: stdout differs</system-out></testcase>",
    "skip-code": '<testcase name="{n}" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>'
    "<system-out>SKIP: no user namespaces</system-out></testcase>",
    "skip-regex": '<testcase name="{n}" status="notrun">'
    '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>SKIP</system-out></testcase>',
    "no-executable": '<testcase name="{n}" status="notrun"><skipped message="Unable to find executable"/>'
    "<system-out>Unable to find executable: build/host/x</system-out></testcase>",
    "fixture-failed": '<testcase name="{n}" status="notrun"><skipped message="Fixture dependency failed"/>'
    "<system-out>Failed test dependencies: setup</system-out></testcase>",
    "disabled": '<testcase name="{n}" status="disabled"><system-out>Disabled</system-out></testcase>',
}


def junit(cases, tests=None):
    body = "".join(CASES[kind].format(n="t%d" % i) for i, kind in enumerate(cases))
    count = len(cases) if tests is None else tests
    return '<?xml version="1.0"?><testsuite name="x" tests="%d">%s</testsuite>' % (count, body)


def read(text):
    """Runs the reader on a file holding text: (status, stdout lines, stderr)."""
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
        f.write(text)
    try:
        r = subprocess.run([sys.executable, READER, f.name], capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    return r.returncode, r.stdout.splitlines(), r.stderr


class Counts(unittest.TestCase):
    # Catches a test that could not run (missing executable, failed fixture)
    # counted as a skip, which would let a broken build pass, and a real skip
    # or a disabled test counted as passed or failed.
    def test_each_kind_of_result(self):
        table = [
            (["run"], "1 0 0"),
            (["fail"], "0 1 0"),
            (["skip-code"], "0 0 1"),
            (["skip-regex"], "0 0 1"),
            (["disabled"], "0 0 1"),
            (["no-executable"], "0 1 0"),
            (["fixture-failed"], "0 1 0"),
            (list(CASES), "1 3 3"),
            ([], "0 0 0"),
        ]
        for kinds, counts in table:
            with self.subTest(kinds=kinds):
                status, out, _ = read(junit(kinds))
                self.assertEqual(status, 0)
                self.assertEqual(out[-1], counts)

    # Catches a failure or skip that is counted but not named, or a skip
    # without the reason it gave, so that the reader cannot follow it up.
    def test_names_every_failure_and_skip(self):
        _, out, _ = read(junit(["run", "fail", "skip-code", "no-executable"]))
        self.assertEqual(
            out[:-1],
            [
                "failed: t1",
                "skipped: t2: SKIP: no user namespaces",
                "failed: t3: not run: Unable to find executable",
            ],
        )

    # Catches a file that is not ctest's complete JUnit being read as a
    # smaller suite that passed: each must end with status 2 and no counts.
    def test_refuses_what_is_not_ctest_junit(self):
        table = [
            ("truncated", junit(["run", "fail"])[:-40]),
            ("fewer cases than tests=", junit(["run"], tests=2)),
            ("other root", "<testsuites/>"),
            ("unknown status", '<testsuite tests="1"><testcase name="a" status="odd"/></testsuite>'),
            ("empty", ""),
        ]
        for what, text in table:
            with self.subTest(what=what):
                status, out, err = read(text)
                self.assertEqual(status, 2)
                self.assertEqual(out, [])
                self.assertIn("junit_counts.py:", err)

    # Catches a missing file (ctest died before writing it) read as no tests.
    def test_missing_file(self):
        r = subprocess.run([sys.executable, READER, os.path.join(HERE, "no-such.xml")],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (2, ""))


if __name__ == "__main__":
    results.unittest_main()
