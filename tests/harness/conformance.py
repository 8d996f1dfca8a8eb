# SPDX-License-Identifier: GPL-2.0-only
"""Strict reader of model/conformance.txt, the table every model of the eth0
driver is held to (its format is described at the top of that file).

    steps = load(path)          # or parse(text, origin)

gives a list of Step (a request) and Fault (a fault line) in table order.
Anything that is not exactly a step, a fault line, a comment or a blank line
raises ConformanceError, whose message starts "ORIGIN:LINE: ".
"""
import re
from dataclasses import dataclass

from . import abi

DESCRIPTORS = ("socket", "closed", "not-socket")
MEMORY = ("rw", "ro-ifreq", "ro-record", "no-record", "no-ifreq")
FIELDS = ("code", "request_cmd", "portmask", "phyaddr", "regid", "regvalue")
_NUMBER = re.compile(r"(0x[0-9a-fA-F]+|0|[1-9][0-9]*)\Z")
_DECIMAL = re.compile(r"(0|[1-9][0-9]*)\Z")
_ERRNO = re.compile(r"E[A-Z0-9]+\Z")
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
    result: object       # int >= 0, or an errno name such as "EINVAL"
    after: object        # regvalue after (int), or None

    @property
    def fails(self):
        return isinstance(self.result, str)


@dataclass(frozen=True)
class Fault:
    line: int
    phrase: str          # "fail EIO" or "answer 7", as the fault vocabulary has it
    kind: str            # "fail" or "answer"
    value: object        # the errno name, or the result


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
    if _ERRNO.match(w[10]):
        result = w[10]
    elif _DECIMAL.match(w[10]) and int(w[10]) <= 0x7fffffff:
        result = int(w[10])
    else:
        raise ValueError("result %r is neither a decimal result nor an errno name" % w[10])
    after = _number(w[11], "regvalue after", 16) if len(w) == 12 else None
    return Step(line, w[0], name, w[2], numbers[0], tuple(numbers[1:]) + (0,) * 5, result, after)


def _fault(line, w):
    if len(w) != 3 or w[1] not in ("fail", "answer"):
        raise ValueError('a fault line is "fault fail ERRNO" or "fault answer N"')
    if w[1] == "fail":
        if not _ERRNO.match(w[2]):
            raise ValueError("fault fail takes an errno name, not %r" % w[2])
        return Fault(line, "fail " + w[2], "fail", w[2])
    if not _DECIMAL.match(w[2]) or int(w[2]) > 0x7fffffff:
        raise ValueError("fault answer takes a result from 0 to 2147483647, not %r" % w[2])
    return Fault(line, "answer " + w[2], "answer", int(w[2]))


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
