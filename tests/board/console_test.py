#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Reading the board's console: each row is a console fixture and what
console.parse must make of it; then /init itself (--init, run off the board
as `init steps FILE`, under --emulator) runs a few steps, and what the host
reads of its reports must be what their programs did. Exit status 0
when every row holds."""
import argparse
import os
import subprocess
import sys
import tempfile

from board import console
from board import qemu as emulated
from board import protocol
from board.protocol import EMPTY, MARK, REPORT, check
from lab import results
from lab import run as hrun


def line(seq, kind, payload):
    body = b"%d %s %s" % (seq, kind.encode(), payload)
    return MARK + b" " + body + b" " + check(body)


BOOT = line(0, REPORT.boot, EMPTY.encode())
STEP = line(1, REPORT.step, b"3")
OUT = line(2, REPORT.out, b"72656720312e32203d3d3234330a")
DONE = line(3, REPORT.done, EMPTY.encode())
GOOD = [(REPORT.boot, ""), (REPORT.step, "3"), (REPORT.out, "72656720312e32203d3d3234330a"),
        (REPORT.done, "")]
NO_OUT = [GOOD[0], GOOD[1], GOOD[3]]

# (what it catches, console bytes, reports expected, number of problems)
ROWS = [
    ("CRLF endings left on the payload or the check",
     b"\r\n".join([BOOT, STEP, OUT, DONE]) + b"\r\n", GOOD, 0),
    ("kernel lines between reports taken for reports or breaking the order",
     b"\r\n".join([b"Linux version 6.1", BOOT, b"random: crng init done", STEP,
                   b"[    1.0] eth0: something", OUT, DONE, b"reboot: Power down"]) + b"\r\n",
     GOOD, 0),
    ("a report behind the rest of an unfinished kernel line not found",
     b"\r\n".join([BOOT, b"kernel text without end" + STEP, OUT, DONE]) + b"\r\n", GOOD, 0),
    ("a kernel message inside a report accepted as a payload",
     b"\r\n".join([BOOT, STEP, OUT[:20] + b"<4>oops" + OUT[20:], DONE]) + b"\r\n", NO_OUT, 2),
    ("a line split in two by a kernel message accepted",
     b"\r\n".join([BOOT, STEP, OUT[:25], b"kernel: hello", OUT[25:], DONE]) + b"\r\n", NO_OUT, 2),
    ("a flipped payload digit that still matches the pattern accepted",
     b"\r\n".join([BOOT, STEP, OUT.replace(b"7265", b"7266"), DONE]) + b"\r\n", NO_OUT, 2),
    ("a lost report going unnoticed",
     b"\r\n".join([BOOT, OUT, DONE]) + b"\r\n", [GOOD[0], GOOD[2], GOOD[3]], 1),
    ("a board that stopped before its end taken as finished",
     b"\r\n".join([BOOT, STEP, OUT]) + b"\r\n", GOOD[:3], 1),
]


def sh(script, **how):
    return ("/bin/sh", ["-c", script], how)


LONG = "x" * 600
# /init's own reports read back: (what it catches, run step, the result
# lab.run would give, /init's errors).
RUNS = [
    ("Catches stdout and stderr swapped, or an exit status misread",
     sh("printf 'out\\n'; printf err >&2; exit 3"),
     hrun.Result(3, {"stdout": b"out\n", "stderr": b"err"}), []),
    ("Catches a stream of more than one report not joined back in order",
     sh("printf %s; echo; echo done" % LONG), hrun.Result(0, {"stdout": (LONG + "\ndone\n").encode(),
                                                             "stderr": b""}), []),
    ("Catches the merged streams read as another stream",
     sh("echo a; echo b >&2", capture="merged"), hrun.Result(0, {"merged": b"a\nb\n"}), []),
    ("Catches a signal taken for an exit status",
     sh("kill -TERM $$"), hrun.Result("signal 15", {"stdout": b"", "stderr": b""}), []),
    ("Catches a time limit's end misread",
     sh("sleep 5", timeout_ms=300), hrun.Result("timeout", {"stdout": b"", "stderr": b""}), []),
    ("Catches a setup error of /init lost",
     ("/no/such/program", [], {}),
     hrun.Result(127, {"stdout": b"", "stderr": b""}), ["cannot run the program: No such file or directory"]),
]


def round_trip_problems(init, emulator, tmp):
    """Catches a writer (/init) and a reader (board.console, board.qemu)
    of the reports that disagree, whatever the protocol says."""
    steps = emulated.Steps()
    here = steps.add("%s %s" % (protocol.STEP.exists, os.path.join(tmp, "steps")))
    lines = [steps.run(program, args, **how) for _, (program, args, how), _, _ in RUNS]
    unknown = steps.add("bogus")
    with open(os.path.join(tmp, "steps"), "w", encoding="ascii") as f:
        f.write(steps.text())
    out = subprocess.run(emulator + [init, "steps", os.path.join(tmp, "steps")], stdout=subprocess.PIPE,
                         timeout=60, check=False).stdout
    reports, problems = console.parse(out)
    boot = emulated.Boot(console.by_step(reports), problems, "big")
    found = ["console: " + p for p in problems]
    if boot.reports(here) != [(REPORT.exists, "yes")]:
        found.append("exists step: %r" % boot.reports(here))
    for (what, (program, args, how), want, errors), n in zip(RUNS, lines):
        got = boot.run(n, how.get("capture", "separate"))
        if got != (want, errors):
            found.append("%s: %r, expected %r" % (what, got, (want, errors)))
    if boot.errors(unknown) != ["unknown step bogus"]:
        found.append("an unknown step: %r" % boot.reports(unknown))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--init", required=True, help="the board's /init")
    ap.add_argument("--emulator", default="", help="what runs it here (qemu-user)")
    args = ap.parse_args()
    for what, text, reports, problems in ROWS:
        got, why = console.parse(text)
        results.check(what, [] if got == reports and len(why) == problems else
                      ["reports %r" % got, "problems %r" % why])
    steps = console.by_step(GOOD)
    results.check("reports filed under their steps",
                  [] if steps == {0: [GOOD[0], GOOD[3]], 3: [GOOD[2]]}
                  else ["reports filed under the wrong step: %r" % steps])
    emulator = hrun.emulator_prefix(args.emulator)
    if emulator is None:
        results.check("/init's reports read back", ["emulator %r not found" % args.emulator])
    else:
        with tempfile.TemporaryDirectory(prefix="swadm-console-test-") as tmp:
            results.check("/init's reports read back", round_trip_problems(args.init, emulator, tmp))
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
