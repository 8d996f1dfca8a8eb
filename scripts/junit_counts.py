#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Counts the results in the JUnit file that `ctest --output-junit` wrote.

    scripts/junit_counts.py FILE

Names every test that failed or skipped (a skip with the first line of its
output, where it says why), then prints one last line with
three numbers: passed, failed, skipped. ctest writes a test that skipped
itself (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION) as "notrun" with a
<skipped> message beginning "SKIP_", and a test that could not run at all
(its executable missing, a fixture it needs failed) as "notrun" too, with
another message; ctest counts the second kind as failed, and so does this.
A disabled test counts as skipped. Status 2 when the file is missing or is
not ctest's JUnit.
"""
import sys
import xml.etree.ElementTree as ET


def first_line(text):
    return (text or "").strip().split("\n", 1)[0]


def verdict(case):
    """One test's result: ("passed" | "failed" | "skipped", why)."""
    status = case.get("status")
    output = first_line(case.findtext("system-out"))
    if status == "run":
        return "passed", ""
    if status == "fail":
        return "failed", ""
    if status == "disabled":
        return "skipped", "disabled"
    if status == "notrun":
        skipped = case.find("skipped")
        message = "" if skipped is None else skipped.get("message", "")
        if message.startswith("SKIP_"):
            return "skipped", output or message
        return "failed", "not run: " + (message or output)
    raise ValueError("test %r has an unknown status %r" % (case.get("name"), status))


def main():
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print("usage: scripts/junit_counts.py FILE (see --help)", file=sys.stderr)
        return 2
    try:
        suite = ET.parse(sys.argv[1]).getroot()
        if suite.tag != "testsuite":
            raise ValueError("the root element is <%s>, not <testsuite>" % suite.tag)
        cases = suite.findall("testcase")
        if int(suite.get("tests", "-1")) != len(cases):
            raise ValueError("tests=%r but %d <testcase> elements" % (suite.get("tests"), len(cases)))
        counts = {"passed": 0, "failed": 0, "skipped": 0}
        for case in cases:
            result, why = verdict(case)
            counts[result] += 1
            if result != "passed":
                print("%s: %s%s" % (result, case.get("name"), ": " + why if why else ""))
    except (OSError, ET.ParseError, ValueError) as e:
        print("junit_counts.py: %s: %s" % (sys.argv[1], e), file=sys.stderr)
        return 2
    print(counts["passed"], counts["failed"], counts["skipped"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
