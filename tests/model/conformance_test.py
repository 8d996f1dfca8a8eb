#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Holds a model of the eth0 driver to model/conformance.txt: every step is
a real ioctl() with the descriptor, interface name and memory it names, in
table order on one driver state, each under the fault its fault line sets;
each answer is compared with the step (lab.conformance.problems).

  --where sim     swadm-sim-probe under swadm-sim (--sim, --probe), a fault
                  line's fault given as swadm-sim's option
  --where inproc  swadm-inproc-probe (--probe), the shim inside it, run
                  directly or under --emulator; the fault in its environment
  --where board   the emulated board's kernel and driver (the board's
                  options), the fault through its control device

The probe answers the steps it has built in (the same table, through the
header lab.conformance writes), segment by segment on one state file.

Exit status: 0 every step agreed, 1 one did not, 77 the place cannot be set
up here (lab.skip: with SWADM_NO_SKIP=1, 1).
"""
import argparse
import errno
import os
import subprocess
import sys
import tempfile

from lab import conformance, errnos, faults, model, netns, results, run
from lab.skip import skip

from board import qemu as emulated

TIMEOUT = 60
HOST_ERRNO = {name: getattr(errno, name) for name in errnos.NAMES}


def probe_answers(text):
    """{line: (result, errno, record words or None)} from the probe's output;
    an errno the probe names is taken as this host's number for that name,
    as the steps' are, whatever the probe's architecture."""
    answers = {}
    for line in text.splitlines():
        w = line.split()
        if w[:1] == ["step"] and len(w) in (5, 14):
            err = int(w[3]) if w[3].isdigit() else HOST_ERRNO.get(w[3], -1)
            answers[int(w[1])] = (int(w[2]), err, None if w[4] == "-" else [int(x) for x in w[4:]])
    return answers


def host_answers(args, steps):
    """The probe's answers under swadm-sim or with the shim inside it."""
    if args.where == "sim":
        why = model.sim_unusable(args.sim)
        if why:
            skip(why)
        # The supervisor keeps every private request from the kernel; a
        # fresh network namespace, where one can be made, is a second wall.
        wall, _ = netns.prefix()
        prefix = (wall or []) + [args.sim]
    else:
        prefix = run.emulator_prefix(args.emulator)
        if prefix is None:
            skip("emulator %r not found" % args.emulator)
    answers = {}
    with tempfile.TemporaryDirectory(prefix="swadm-conformance-") as d:
        state = os.path.join(d, "state")
        for phrase, first, last in conformance.segments(steps):
            fault = faults.parse(phrase) if phrase else None
            probe = [args.probe, "--lines", "%d-%d" % (first, last)]
            env = dict(os.environ)
            if args.where == "sim":
                argv = prefix + ["--state", state] + (fault.sim_options() if fault else []) + ["--"] + probe
            else:
                env["SWADM_MODEL_STATE"] = state
                env.update(fault.inproc_env() if fault else {})
                argv = prefix + probe
            p = subprocess.run(argv, capture_output=True, timeout=TIMEOUT, env=env)
            results.check("the probe runs lines %d-%d (fault %s)" % (first, last, phrase or "none"),
                          [] if p.returncode == 0 else
                          ["status %d: %s" % (p.returncode, (p.stdout + p.stderr).decode(errors="replace"))])
            answers.update(probe_answers(p.stdout.decode(errors="replace")))
    return answers, HOST_ERRNO


def board_answers(args, steps):
    """The board's answers: one boot, the whole table as raw requests."""
    board, numbers = emulated.open_board(args)
    on_board = emulated.Steps()
    controls = [on_board.ctl("reset")]
    lines = {}
    for s in steps:
        if isinstance(s, conformance.Fault):
            # A fault line replaces whatever fault was set before it.
            controls += [on_board.ctl("fail", "0"), on_board.ctl("answer", "0"),
                         on_board.ctl(faults.parse(s.phrase).board_control(numbers))]
        else:
            lines[s.line] = on_board.raw(s.code, s.words, fd=s.descriptor, name=s.name.decode("ascii"),
                                     memory=s.memory)
    boot = board.boot(on_board, {})
    emulated.boot_problems(boot)
    for n in controls:
        results.check("control %r (line %d of the steps)" % (on_board.lines[n - 1], n),
                      [] if boot.ctl_ok(n) else ["answered %r" % boot.reports(n)])
    return {line: boot.raw(n) for line, n in lines.items()}, numbers


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--table", required=True)
    ap.add_argument("--where", required=True, choices=("sim", "inproc", "board"))
    ap.add_argument("--probe", help="swadm-sim-probe (sim) or swadm-inproc-probe (inproc)")
    ap.add_argument("--sim")
    ap.add_argument("--emulator", default="")
    emulated.add_options(ap.add_argument_group("the board (where board)"), required=False)
    args = ap.parse_args()

    try:
        steps = conformance.load(args.table)
    except (conformance.ConformanceError, OSError) as e:
        results.check("the table can be read", [str(e)])
        return results.close()
    requests = [s for s in steps if isinstance(s, conformance.Step)]
    print("%d steps of %s, where %s" % (len(requests), args.table, args.where), flush=True)
    get = board_answers if args.where == "board" else host_answers
    answers, numbers = get(args, steps)
    for s in requests:
        results.check("%s:%d" % (os.path.basename(args.table), s.line),
                      conformance.problems(s, answers.get(s.line), numbers))
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
