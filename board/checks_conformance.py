#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The driver model's description (model/conformance.txt) on the emulated
board: every step issued as a raw request through the board's kernel to its
eth0, in order on one driver state, with the descriptor, interface name and
memory the step names; every fault line set through the control device.

Exit status: 0 every step holds, 1 one does not, 77 the board cannot boot
here (1 with SWADM_NO_SKIP=1).
"""
import os
import sys

import board as emulated
from harness import conformance, faults


def plan_table(plan, steps, errno):
    """Plans the table; returns [(step, plan line)] and the control lines."""
    controls = [plan.ctl("reset")]
    planned = []
    for s in steps:
        if isinstance(s, conformance.Fault):
            # A fault line replaces whatever fault was set before it.
            controls += [plan.ctl("fail", "0"), plan.ctl("answer", "0"),
                         plan.ctl(faults.parse(s.phrase).board_control(errno))]
            continue
        line = plan.raw(s.code, s.words, fd=s.descriptor, name=s.name.decode("ascii"),
                        memory=s.memory)
        planned.append((s, line))
    return planned, controls


def problems_of(step, answer, errno):
    if answer is None:
        return ["no answer"]
    ret, err, after = answer
    problems = []
    if step.fails:
        if (ret, err) != (-1, errno[step.result]):
            problems.append("result %d errno %d, expected %s (%d)" % (ret, err, step.result,
                                                                      errno[step.result]))
    elif (ret, err) != (step.result, 0):
        problems.append("result %d errno %d, expected %d" % (ret, err, step.result))
    expected = list(step.words)
    if step.after is not None:
        expected[4] = step.after
    if step.memory == "no-record":
        expected = None
    if after != expected:
        problems.append("record after %r, expected %r" % (after, expected))
    return problems


def main():
    ap = emulated.arguments(__doc__)
    ap.add_argument("--table", required=True)
    args = ap.parse_args()
    steps = conformance.load(args.table)
    board, errno = emulated.open_board(args)
    plan = emulated.Plan()
    planned, controls = plan_table(plan, steps, errno)
    boot = board.boot(plan, {})
    failures = 0 if emulated.boot_problems(boot) else 1
    for n in controls:
        if not boot.ctl_ok(n):
            failures += not emulated.verdict("control %r" % plan.lines[n - 1],
                                             ["answered %r" % boot.reports(n)])
    for step, line in planned:
        found = problems_of(step, boot.raw(line), errno)
        if found:
            failures += not emulated.verdict("%s:%d" % (os.path.basename(args.table), step.line), found)
    print("%d of %d steps of %s failed on the board" % (failures, len(planned), args.table))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
