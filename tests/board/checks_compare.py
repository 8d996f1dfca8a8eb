#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The board against the host models: the command lines of --lines
(tests/board/compare_lines.toml), run in order on the board and in order under
each host model, must give the same status, bytes, requests and driver
state after each line. The host models: the tool linked with the
in-process model (--inproc, under --emulator), and the host build's image
under its supervisor (--host-image under --sim), which CMake builds first.

Exit status: 0 the same everywhere, 1 a difference or a host model missing,
77 the board cannot boot here (1 with SWADM_NO_SKIP=1).
"""
import os
import sys
from board import qemu as emulated
from board import sequences as board_sequences
from lab import model, results
from lab import run as hrun


def host_answers(switch, words):
    """(status, stdout, stderr, requests, state) of one line under a model."""
    argv, env = switch.command(words)
    result = hrun.run(argv, "separate", env)
    return (result.status, result.streams["stdout"], result.streams["stderr"],
            switch.requests(), switch.state())


def main():
    ap = emulated.arguments(__doc__)
    ap.add_argument("--image", required=True, help="the board's image")
    ap.add_argument("--lines", required=True)
    ap.add_argument("--inproc", help="the image linked with the in-process model")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--host-image", required=True, help="the host build's swadm, run under --sim")
    ap.add_argument("--sim", required=True, help="the host build's swadm-sim")
    args = ap.parse_args()
    try:
        command_lines = board_sequences.load_lines(args.lines)
    except board_sequences.SequenceError as e:
        results.check("the command lines", [str(e)])
        return results.close()

    why = model.sim_unusable(args.sim)
    if why is None and not os.access(args.host_image, os.X_OK):
        why = "no host image at %s" % args.host_image
    emulator = hrun.emulator_prefix(args.emulator)
    if why is None and emulator is None:
        why = "emulator %r not found" % args.emulator
    if why:
        results.check("the host models", ["not usable: " + why])
        return results.close()
    board, _ = emulated.open_board(args)
    models = [("host image under swadm-sim", model.Switch("sim", [args.sim], args.host_image))]
    if args.inproc:
        models.append(("in-process model under qemu-user",
                       model.Switch("inproc", emulator, args.inproc)))

    image = "/" + os.path.basename(args.image)
    plan = emulated.Plan()
    reset = plan.ctl("reset")
    lines = []
    for words in command_lines:
        lines.append((words, plan.run(image, words), plan.log(), plan.state()))
        plan.ctl("clear")
    boot = board.boot(plan, {image[1:]: args.image})
    emulated.boot_problems(boot)
    results.check("the board's reset", [] if boot.ctl_ok(reset) else [repr(boot.reports(reset))])
    for words, run, log, state in lines:
        result, errors = boot.run(run)
        board_says = (result.status, result.streams["stdout"], result.streams["stderr"],
                      [{k: r[k] for k in ("code", "name", "words")} for r in boot.requests(log)],
                      boot.state(state))
        problems = ["runner: " + e for e in errors]
        for title, switch in models:
            for what, x, y in zip(("status", "stdout", "stderr", "requests", "state"),
                                  board_says, host_answers(switch, words)):
                if x != y:
                    problems.append("%s: board %r, %s %r" % (what, x, title, y))
        results.check(repr(words), problems)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
