#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Reading the board's console: each row is a console fixture and what
console.parse must make of it. Exit status 0 when every row holds."""
import sys

from board import console
from lab import results


def line(seq, kind, payload):
    body = b"%d %s %s" % (seq, kind, payload)
    return b"SWB1 " + body + b" %08x" % console.fnv1a(body)


BOOT = line(0, b"boot", b"-")
STEP = line(1, b"step", b"3")
OUT = line(2, b"out", b"72656720312e32203d3d3234330a")
DONE = line(3, b"done", b"-")
GOOD = [("boot", ""), ("step", "3"), ("out", "72656720312e32203d3d3234330a"), ("done", "")]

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
     b"\r\n".join([BOOT, STEP, OUT[:20] + b"<4>oops" + OUT[20:], DONE]) + b"\r\n",
     [("boot", ""), ("step", "3"), ("done", "")], 2),
    ("a line split in two by a kernel message accepted",
     b"\r\n".join([BOOT, STEP, OUT[:25], b"kernel: hello", OUT[25:], DONE]) + b"\r\n",
     [("boot", ""), ("step", "3"), ("done", "")], 2),
    ("a flipped payload digit that still matches the pattern accepted",
     b"\r\n".join([BOOT, STEP, OUT.replace(b"7265", b"7266"), DONE]) + b"\r\n",
     [("boot", ""), ("step", "3"), ("done", "")], 2),
    ("a lost report going unnoticed",
     b"\r\n".join([BOOT, OUT, DONE]) + b"\r\n",
     [("boot", ""), ("out", "72656720312e32203d3d3234330a"), ("done", "")], 1),
    ("a board that stopped before its end taken as a finished plan",
     b"\r\n".join([BOOT, STEP, OUT]) + b"\r\n", GOOD[:3], 1),
]


def main():
    for what, text, reports, problems in ROWS:
        got, why = console.parse(text)
        results.check(what, [] if got == reports and len(why) == problems else
                      ["reports %r" % got, "problems %r" % why])
    steps = console.by_step(GOOD)
    results.check("reports filed under their steps",
                  [] if steps == {0: [("boot", ""), ("done", "")], 3: [("out", GOOD[2][1])]}
                  else ["reports filed under the wrong step: %r" % steps])
    return results.close()

if __name__ == "__main__":
    sys.exit(main())
