# SPDX-License-Identifier: GPL-2.0-only
"""Strict reader of model/conformance.txt, the table every model of the eth0
driver is held to (its format is described at the top of that file); the
one reader of it: C++ gets the steps through the header it writes.

    steps = load(path)          # or parse(text, origin)

gives a list of Step (a request) and Fault (a fault line) in table order.
Anything that is not exactly a step, a fault line, a comment or a blank line
raises ConformanceError, whose message starts "ORIGIN:LINE: ".

    problems(step, answer, numbers)   what an answer to a step got wrong
    segments(steps)                   the table cut at its fault lines
    python3 -m lab.conformance --header OUT TABLE
                                      writes the steps as a C++ header
"""
import argparse
import os
import re
import sys
from dataclasses import dataclass

from . import abi, c_header, errnos, faults, write_output

DESCRIPTORS = ("socket", "closed", "not-socket")
MEMORY = ("rw", "ro-ifreq", "ro-record", "no-record", "no-ifreq")
FIELDS = ("code", "request_cmd", "portmask", "phyaddr", "regid", "regvalue")
_NUMBER = re.compile(r"(0x[0-9a-fA-F]+|0|[1-9][0-9]*)\Z")
_DECIMAL = re.compile(r"(0|[1-9][0-9]*)\Z")
_UNNAMED_ERRNO = re.compile(r"-[1-9][0-9]*\Z")
CODE_WORDS = dict(abi.CODES, SIOCDEVPRIVATE=abi.SIOCDEVPRIVATE)


class ConformanceError(ValueError):
    pass


@dataclass(frozen=True)
class Step:
    line: int
    descriptor: str      # one of DESCRIPTORS
    name: bytes          # ifr_name as sent, at most 15 bytes (b"" for "-")
    memory: str          # one of MEMORY
    code: int
    words: tuple         # the ten record words, the last five zero
    result: object       # int >= 0, or the errno: a name such as "EINVAL",
                         # or a number (an int < 0: -N) for one without a name
    after: object        # regvalue after (int), or None

    @property
    def fails(self):
        return isinstance(self.result, str) or self.result < 0

    def errno(self, numbers):
        """The errno a failing step expects; numbers maps errno names to
        the numbers of the system the model runs on."""
        return numbers[self.result] if isinstance(self.result, str) else -self.result


@dataclass(frozen=True)
class Fault:
    line: int
    phrase: str          # "fail EIO" or "answer 7", as lab.faults has it
    kind: str            # "fail" or "answer"
    value: object        # the errno name or number, or the result


def _number(word, what, bits=32):
    if not _NUMBER.match(word):
        raise ValueError("%s %r is not a decimal or 0x number" % (what, word))
    value = int(word, 0)
    if value >= 1 << bits:
        raise ValueError("%s %r is wider than %d bits" % (what, word, bits))
    return value


def _named(word, what, names):
    """A name from the header, or a number that names nothing there (the
    header is the one place the named values are written)."""
    if word in names:
        return names[word]
    if not _NUMBER.match(word):
        raise ValueError("%s %r is neither a name from the header nor a decimal or 0x number"
                         % (what, word))
    value = _number(word, what)
    for name, named in names.items():
        if value == named:
            raise ValueError("%s %r is %s: write the name" % (what, word, name))
    return value


def _step(line, w):
    if len(w) not in (11, 12):
        raise ValueError("a step has 11 or 12 words, not %d" % len(w))
    if w[0] not in DESCRIPTORS:
        raise ValueError("descriptor %r is not one of %s" % (w[0], ", ".join(DESCRIPTORS)))
    name = b"" if w[1] == "-" else w[1].encode("ascii")
    if len(name) > 15:
        raise ValueError("name %r is longer than 15 bytes" % w[1])
    if w[2] not in MEMORY:
        raise ValueError("memory %r is not one of %s" % (w[2], ", ".join(MEMORY)))
    numbers = ([_named(w[3], FIELDS[0], CODE_WORDS), _named(w[4], FIELDS[1], abi.COMMANDS)]
               + [_number(word, what) for word, what in zip(w[5:9], FIELDS[2:])])
    if w[9] != "->":
        raise ValueError("'->' expected before the result, not %r" % w[9])
    if w[10] in errnos.NAMES:
        result = w[10]
    elif _DECIMAL.match(w[10]) and int(w[10]) <= 0x7fffffff:
        result = int(w[10])
    elif _UNNAMED_ERRNO.match(w[10]):
        result = -_unnamed_errno(int(w[10][1:]), "result %r" % w[10])
    else:
        raise ValueError("result %r is neither a decimal result, an errno name of the list "
                         "nor -N for an errno without one" % w[10])
    after = _number(w[11], "regvalue after", 16) if len(w) == 12 else None
    return Step(line, w[0], name, w[2], numbers[0], tuple(numbers[1:]) + (0,) * 5, result, after)


def _unnamed_errno(n, what):
    """An errno written as a number: one a fault may inject, and no name
    of the list stands for it."""
    if not errnos.injectable(n):
        raise ValueError("%s: %d is no errno a fault may inject" % (what, n))
    for name in errnos.NAMES:
        if errnos.host_number(name) == n:
            raise ValueError("%s is %s: write the name" % (what, name))
    return n


def _fault(line, w):
    """A fault line, in lab.faults' words: fail or answer."""
    phrase = " ".join(w[1:])
    if len(w) < 2 or w[1] not in ("fail", "answer"):
        raise ValueError('a fault line is "fault fail ERRNO" or "fault answer N"')
    try:
        fault = faults.parse(phrase)
    except faults.FaultError as e:
        raise ValueError(str(e)) from None
    if isinstance(fault.value, int) and fault.kind == "fail":
        _unnamed_errno(fault.value, "fault %r" % phrase)
    return Fault(line, str(fault), fault.kind, fault.value)


def parse(text, origin="conformance.txt"):
    steps = []
    for number, raw in enumerate(text.split("\n"), 1):
        try:
            if any(c in raw for c in "\0\r\t"):
                raise ValueError("a NUL, CR or tab byte")
            if not raw.isascii():
                raise ValueError("a byte outside ASCII")
            w = raw.split("#", 1)[0].split(" ")
            w = [x for x in w if x]
            if not w:
                continue
            steps.append(_fault(number, w) if w[0] == "fault" else _step(number, w))
        except ValueError as e:
            raise ConformanceError("%s:%d: %s" % (origin, number, e)) from None
    if not steps:
        raise ConformanceError("%s: no steps" % origin)
    return steps


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        raise ConformanceError("%s:%d: a byte outside ASCII" % (path, data[:e.start].count(b"\n") + 1)) from None
    return parse(text, path)


def segments(steps):
    """The table cut at its fault lines: (fault phrase or None, first line,
    last line) for each run of steps that one fault covers, in order. A
    runner that sets faults from outside (a supervisor's option, the board's
    control file) runs the segments one after another on the same state."""
    out = []
    fault, first, last = None, None, None
    for s in steps:
        if isinstance(s, Fault):
            if first is not None:
                out.append((fault, first, last))
            fault, first, last = s.phrase, None, None
        else:
            first = s.line if first is None else first
            last = s.line
    if first is not None:
        out.append((fault, first, last))
    return out


def problems(step, answer, numbers):
    """What an answer to a step got wrong: answer is (result, errno, record
    after as ten words or None where it cannot be read back), or None for
    no answer at all; numbers maps errno names to the model's numbers."""
    if answer is None:
        return ["no answer"]
    ret, err, after = answer
    found = []
    if step.fails:
        want = step.errno(numbers)
        if (ret, err) != (-1, want):
            found.append("result %d errno %d, expected %s (%d)" % (ret, err, step.result, want))
    elif (ret, err) != (step.result, 0):
        found.append("result %d errno %d, expected %d" % (ret, err, step.result))
    expected = list(step.words)
    if step.after is not None:
        expected[4] = step.after
    if step.memory == "no-record":
        expected = None
    if after != expected:
        found.append("record after %r, expected %r" % (after, expected))
    return found


def _c_value(value, names):
    """A code or command by its name in the header, else as a number."""
    for name, named in names.items():
        if named == value:
            return name
    return "%#x" % value


def header(steps, origin):
    """The steps as a C++ header of model::conformance_step (see
    model/conformance_step.h), errnos by name, codes and commands by the
    header's names."""
    codes = dict(CODE_WORDS)
    lines = ["// Generated by lab.conformance from %s; edit that." % os.path.basename(origin),
             "#pragma once", "", '#include "conformance_step.h"', "", "namespace model {", "",
             "inline constexpr conformance_step conformance_steps[] = {"]
    kinds = {"fail": "fault::kind::fail", "answer": "fault::kind::answer"}
    for s in steps:
        if isinstance(s, Fault):
            lines.append("    {%d, true, {%s, %s}, {}, {}, {}, 0, {}, 0, false, 0}," % (
                s.line, kinds[s.kind], s.value))
            continue
        result = ("-" + s.result) if isinstance(s.result, str) else str(s.result)
        lines.append("    {%d, false, {}, descriptor::%s, %s, placement::%s, %s, {%s, %s, %s, {%s}}, %s, %s, %s}," % (
            s.line, s.descriptor.replace("-", "_"), c_header.c_string(s.name),
            s.memory.replace("-", "_"), _c_value(s.code, codes), _c_value(s.words[0], abi.COMMANDS),
            ", ".join("%#x" % v for v in s.words[1:5]), s.words[5],
            ", ".join(str(v) for v in s.words[6:]), result,
            "true" if s.after is not None else "false", "%#x" % (s.after or 0)))
    lines += ["};", "", "} // namespace model", ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description="Writes the conformance table's steps as a C++ header.")
    ap.add_argument("--header", required=True, metavar="OUT")
    ap.add_argument("table")
    args = ap.parse_args()
    try:
        steps = load(args.table)
    except (ConformanceError, OSError) as e:
        print("lab.conformance: %s" % e, file=sys.stderr)
        return 1
    write_output(args.header, header(steps, args.table))
    return 0


if __name__ == "__main__":
    sys.exit(main())
