# SPDX-License-Identifier: GPL-2.0-only
"""Reading the emulated board's serial console.

The board's /init reports each result as one marked line,
    SWB1 <seq> <kind> <payload> <check>
among the kernel's own lines, with CRLF endings. <check> is the FNV-1a hash
of "<seq> <kind> <payload>" in hex; seq counts from 0. A report that a
kernel message broke, or that never arrived, is a problem, not a result.
"""
import re

MARK = re.compile(rb"SWB1 (\d+) (\S+) (\S+) ([0-9a-f]{8})$")


def fnv1a(data):
    h = 2166136261
    for b in data:
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def parse(console):
    """Returns (reports, problems): reports is a list of (kind, payload) in
    order, payload as text ("-" stands for an empty payload and becomes "");
    problems lists everything that makes the console untrustworthy."""
    reports, problems = [], []
    expected = 0
    for raw in console.split(b"\n"):
        line = raw.rstrip(b"\r")
        at = line.find(b"SWB1 ")
        if at < 0:
            continue
        m = MARK.match(line[at:])
        if not m:
            problems.append("broken report line: %r" % line)
            continue
        seq, kind, payload, check = m.groups()
        body = b" ".join((seq, kind, payload))
        if fnv1a(body) != int(check, 16):
            problems.append("report line fails its check: %r" % line)
            continue
        if int(seq) != expected:
            problems.append("report %d arrived where %d was due" % (int(seq), expected))
            expected = int(seq)
        expected += 1
        text = payload.decode("ascii")
        reports.append((kind.decode("ascii"), "" if text == "-" else text))
    if not reports or reports[-1][0] != "done":
        problems.append("the board did not finish its plan (no 'done' report)")
    return reports, problems


def by_step(reports):
    """Groups reports under the plan line that produced them:
    {line number: [(kind, payload), ...]}; boot, done and errors outside a
    step go under 0."""
    steps = {0: []}
    current = 0
    for kind, payload in reports:
        if kind == "step":
            current = int(payload)
            steps[current] = []
        elif kind in ("boot", "done"):
            steps[0].append((kind, payload))
        else:
            steps[current].append((kind, payload))
    return steps
