# SPDX-License-Identifier: GPL-2.0-only
"""Reading the emulated board's serial console.

The board's /init reports each result as one marked line among the
kernel's own lines, with CRLF endings, as board/init/board_protocol.h says
(board.protocol). A report that a kernel message broke, or that never
arrived, is a problem, not a result.
"""
import re

from board.protocol import CHECK_DIGITS, EMPTY, MARK, REPORT, check

LINE = re.compile(re.escape(MARK) + rb" (\d+) (\S+) (\S+) ([0-9a-f]{%d})$" % CHECK_DIGITS)


def parse(console):
    """Returns (reports, problems): reports is a list of (kind, payload) in
    order, payload as text (the empty payload's word becomes "");
    problems lists everything that makes the console untrustworthy."""
    reports, problems = [], []
    expected = 0
    for raw in console.split(b"\n"):
        line = raw.rstrip(b"\r")
        at = line.find(MARK + b" ")
        if at < 0:
            continue
        m = LINE.match(line[at:])
        if not m:
            problems.append("broken report line: %r" % line)
            continue
        seq, kind, payload, digits = m.groups()
        if check(b" ".join((seq, kind, payload))) != digits:
            problems.append("report line fails its check: %r" % line)
            continue
        if int(seq) != expected:
            problems.append("report %d arrived where %d was due" % (int(seq), expected))
            expected = int(seq)
        expected += 1
        text = payload.decode("ascii")
        reports.append((kind.decode("ascii"), "" if text == EMPTY else text))
    if not reports or reports[-1][0] != REPORT.done:
        problems.append("the board did not finish its steps (no '%s' report)" % REPORT.done)
    return reports, problems


def by_step(reports):
    """Groups reports under the line of the steps that produced them:
    {line number: [(kind, payload), ...]}; boot, done and errors outside a
    step go under 0."""
    steps = {0: []}
    current = 0
    for kind, payload in reports:
        if kind == REPORT.step:
            current = int(payload)
            steps[current] = []
        elif kind in (REPORT.boot, REPORT.done):
            steps[0].append((kind, payload))
        else:
            steps[current].append((kind, payload))
    return steps
