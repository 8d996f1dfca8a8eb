#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The board's own equipment checked on the board: the driver model and
/init, one table of rows, each a few steps /init runs and the reports they
must give. Rows that load the driver model with the same parameters share
one boot.

Exit status: 0 every row holds, 1 one does not, 77 the board cannot boot
here (1 with SWADM_NO_SKIP=1).
"""
import sys
from dataclasses import dataclass

from board import qemu as emulated
from board.protocol import REPORT as R
from board.protocol import STATUS
from lab import abi, model, results

GET = abi.CODES["SIOCGVLANPORT"]
SET = abi.CODES["SIOCSVLANPORT"]
READ_0_1 = abi.record("Get_Lan_Mii", phyaddr=0, regid=1)
READ_0_1_DONE = abi.record("Get_Lan_Mii", phyaddr=0, regid=1, regvalue=0x7809)
WRITE_1_4 = abi.record("Set_Lan_Mii", phyaddr=1, regid=4, regvalue=0x61)
POWER_ON = model.POWER_ON_STATE
WRITTEN_1_4 = model.state_text({"mii": [[1, 4, 0x61]]})


@dataclass
class Row:
    catches: str
    steps: list           # (step, expected reports) in order
    module_params: str = ""   # the driver model's parameters at load
    load_result: int = 0      # what its load gives: 0 or -errno


# Steps, written as /init reads them; "{image}" is the tool's path.
def raw(code, words, **options):
    return ("raw", code, words, options)


def run(args, capture="separate", nofile=0, timeout_ms=emulated.RUN_TIMEOUT_MS):
    return ("run", args, capture, nofile, timeout_ms)


def line(text):
    return ("line", text)


# Expected reports. Those holding the board's memory are written in its
# byte order, once it is known (in_order).
def answer(ret, err, words):
    return (R.raw, lambda order: "%d,%d,%s" % (
        ret, err, "" if words is None else emulated.words_hex(words, order)))


def entry(code, words, result, unreadable=False):
    return (R.log, lambda order: emulated.log_entry(code, words, result, unreadable,
                                                    order=order).hex())


def in_order(reports, order):
    return [(kind, p(order) if callable(p) else p) for kind, p in reports]


def error(text):
    return (R.error, text.encode().hex())


def state(text):
    return (R.state, text.encode().hex())


def status(how, number=""):
    return (R.status, "%s%s" % (getattr(STATUS, how), number))


def exists(answer):
    return (R.exists, answer)


CTL_OK = (R.ctl, "0")


def rows(e):
    """The table; e maps errno names to the board's numbers."""
    def bad_run(timeout):
        return Row("Catches a time limit of %s taken as no limit" % timeout,
                   [(line("run %s separate 0 0 %s" % (timeout, emulated.arg_word("/init"))),
                     [error("bad run step")])])
    return [
        Row("Catches a pending fault left set by a request whose record cannot be read, "
            "and that request missing from the log",
            [(line("ctl reset"), [CTL_OK]), (line("ctl fail %d" % e["EIO"]), [CTL_OK]),
             (raw(GET, READ_0_1, memory="no-record"), [answer(-1, e["EIO"], None)]),
             (raw(GET, READ_0_1), [answer(0, 0, READ_0_1_DONE)]),
             (line("log"), [entry(GET, None, -e["EIO"], unreadable=True),
                            entry(GET, READ_0_1, 0), (R.logged, "2")])]),
        Row("Catches a register read whose copy-back failed logged as a success",
            [(line("ctl reset"), [CTL_OK]),
             (raw(GET, READ_0_1, memory="ro-record"), [answer(-1, e["EFAULT"], READ_0_1)]),
             (line("log"), [entry(GET, READ_0_1, -e["EFAULT"]), (R.logged, "1")])]),
        Row("Catches a log read that holds up the ioctl path while the reader's page faults",
            [(line("ctl reset"), [CTL_OK]),
             (raw(GET, READ_0_1), [answer(0, 0, READ_0_1_DONE)]),
             (line("stall-log"), [(R.stall_log, "answered")])]),
        Row("Catches a state text read in pieces that mixes two states",
            [(line("ctl reset"), [CTL_OK]),
             (raw(SET, WRITE_1_4), [answer(0, 0, WRITE_1_4)]),
             (line("state 7"), [state(WRITTEN_1_4)]),
             (line("state 7 reset"), [state(WRITTEN_1_4)]),
             (line("state 7"), [state(POWER_ON)])]),
        Row("Catches an init that fails at the log device and leaves the control device",
            [(line("exists /dev/ip175c-ctl"), [exists("no")]),
             (line("exists /dev/ip175c-log"), [exists("no")]),
             (raw(GET, READ_0_1), [answer(-1, e["ENODEV"], READ_0_1)])],
            module_params="fail_init=2", load_result=-e["ENOMEM"]),
        Row("Catches an init that fails at eth0 and leaves both devices",
            [(line("exists /dev/ip175c-ctl"), [exists("no")]),
             (line("exists /dev/ip175c-log"), [exists("no")]),
             (raw(GET, READ_0_1), [answer(-1, e["ENODEV"], READ_0_1)])],
            module_params="fail_init=3", load_result=-e["ENOMEM"]),
        Row("Catches a program that closed its streams and sleeps reported as finished",
            [(run(["/init", "close-and-sleep", "5000"], timeout_ms=300), [status("timeout")])]),
        Row("Catches SIGPIPE ignored in the programs the board runs (EPIPE, exit 0)",
            [(line("ctl reset"), [CTL_OK]),
             (run(["{image}", "vlan", "7"], capture="no-reader"), [status("signal", 13)])]),
        Row("Catches a limit on open files that could not be set ignored",
            [(run(["{image}", "vlan", "7"], nofile=2000000),
              [error("cannot set the limit on open files: Operation not permitted"),
               status("exit", 127)])]),
        bad_run("-1"), bad_run("0"), bad_run("4294967295"), bad_run("600001"),
        Row("Catches a run on a terminal without a controlling terminal",
            [(run(["/init", "tty"], capture="terminal"), [status("exit", 0)])]),
    ]


def add_step(steps, step, image):
    kind = step[0]
    if kind == "line":
        return steps.add(step[1])
    if kind == "raw":
        _, code, words, options = step
        return steps.raw(code, words, **options)
    _, args, capture, nofile, timeout_ms = step
    args = [image if a == "{image}" else a for a in args]
    return steps.run(args[0], args[1:], capture, nofile, timeout_ms=timeout_ms)


def main():
    ap = emulated.arguments(__doc__)
    ap.add_argument("--image", required=True, help="the tool's image the rows run")
    args = ap.parse_args()
    board, errno = emulated.open_board(args)
    every_row = rows(errno)
    for load in sorted({(r.module_params, r.load_result) for r in every_row}):
        booted = [r for r in every_row if (r.module_params, r.load_result) == load]
        steps = emulated.Steps()
        added = [(r, [(add_step(steps, s, "/swadm"), in_order(want, board.order))
                      for s, want in r.steps])
                 for r in booted]
        boot = board.boot(steps, {"swadm": args.image}, *load)
        emulated.boot_problems(boot)
        for row, lines in added:
            problems = ["%s: %r, expected %r" % (steps.lines[n - 1], boot.reports(n), want)
                        for n, want in lines if boot.reports(n) != want]
            results.check(row.catches, problems)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
