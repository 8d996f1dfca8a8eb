# SPDX-License-Identifier: GPL-2.0-only
"""The fault phrases: one name for each way a driver model can misbehave,
the same in the tables, swadm-sim's options, the in-process shim's
environment and the board's control file. KINDS is the vocabulary, one row
per fault of the switch core's IP175C_FAULTS (model/switch_core.h), read
from there with its properties (swadm-sim --help lists them with what each
does; "no-socket", "fail ERRNO", "answer N", ...):

    Kind.operand  what its one operand is called ("ERRNO": a name from
                  lab.errnos or a number a fault may inject; "N": 0 to
                  2147483647), or None
    Kind.reach    "BOARD": the board's control file takes it ("WORD NUMBER");
                  "NOFILE": the board's runner makes it with an open-file
                  limit; "HOST": only the host models have it
    Kind.slow     a run under it takes long: the fuzzers leave it out
    Kind.when     "RUN": the whole run, no @ form; "NEXT" or "EVERY": its bare
                  form hits the next request or every one, and its operand
                  may end in "@K" (the K-th request only) or "@all"

An open-file limit is not among them: it limits the run, not the driver
(the board makes no-socket with one).

    parse("fail EIO")          -> Fault("fail", "EIO"); FaultError if bad
    parse("fail EIO@3")        -> Fault("fail", "EIO", 3) ("@all": at "all")
    fault.sim_options()        -> ["--fail", "EIO"]
    fault.inproc_env()         -> {"SWADM_MODEL_FAULT": "fail EIO"}
    fault.board_control(errno) -> "fail 5" (errno maps names to numbers)
    fault.on_board()           -> whether the board can make it

The rows are the compiler's reading of the core (lab.facts); a property
this module does not know is an error (facts.FactsError), never a guess.
"""
import re
from dataclasses import dataclass

from . import errnos, facts


class FaultError(ValueError):
    pass


def _errno(value):
    """An errno operand: a name from the list, or a number a fault may
    inject; None if neither."""
    if value in errnos.NAMES:
        return value
    if re.fullmatch(r"[1-9][0-9]*", value) and errnos.injectable(int(value)):
        return int(value)
    return None


def _result(value):
    if re.fullmatch(r"0|[1-9][0-9]*", value) and int(value) <= 0x7fffffff:
        return int(value)
    return None


# An operand kind of the table: its name in usage texts, its reader
# (operand text -> value, or None when it is not one) and what a bad
# operand is not, for the message.
OPERANDS = {
    "NONE": (None, None, None),
    "ERRNO": ("ERRNO", _errno,
              "errno name of the list (model/switch_core.h), nor a number a fault may inject"),
    "RESULT": ("N", _result, "number from 0 to 2147483647"),
}
WHENS = ("RUN", "NEXT", "EVERY")
REACHES = ("BOARD", "NOFILE", "HOST")
SPEEDS = ("FAST", "SLOW")


@dataclass(frozen=True)
class Kind:
    word: str
    operand: str = None  # what its one operand is called, or None
    read: object = None  # operand text -> value, or None when it is not one
    what: str = None     # what a bad operand is not, for the message
    operand_kind: str = "NONE"  # the table's name of the operand's kind
    reach: str = "HOST"
    slow: bool = False
    when: str = "RUN"

    @property
    def board(self):
        """The board's control file takes it as "WORD NUMBER"."""
        return self.reach == "BOARD"


def _kinds(rows):
    kinds = {}
    for row in rows:
        word, operand, when = row["word"], row["operand"], row["when"]
        reach, speed = row["reach"], row["speed"]
        if not re.fullmatch(r"[a-z-]+", word) or word in kinds:
            raise facts.FactsError("model/switch_core.h: fault %r: a second row, or not a word "
                                   "of lower-case letters and dashes" % word)
        if operand not in OPERANDS or when not in WHENS or reach not in REACHES or speed not in SPEEDS:
            raise facts.FactsError("model/switch_core.h: fault %s: %s, %s, %s or %s unknown to lab.faults"
                                   % (word, operand, when, reach, speed))
        name, read, what = OPERANDS[operand]
        kinds[word] = Kind(word, name, read, what, operand, reach, speed == "SLOW", when)
    return kinds


KINDS = _kinds(facts.load()["faults"])
USAGE = ", ".join(k.word + ("" if k.operand is None else " " + k.operand) for k in KINDS.values())


@dataclass(frozen=True)
class Fault:
    kind: str
    value: object = None  # errno name or number for fail, an int for answer
    at: object = None     # the request it hits (an int from 1, or "all"), or None: its bare form

    def operand(self):
        return str(self.value) + ("" if self.at is None else "@%s" % self.at)

    def __str__(self):
        return self.kind if self.value is None else "%s %s" % (self.kind, self.operand())

    def sim_options(self):
        """swadm-sim's options for this fault."""
        return ["--" + self.kind] + ([] if self.value is None else [self.operand()])

    def inproc_env(self):
        """The in-process shim's environment for this fault."""
        return {"SWADM_MODEL_FAULT": str(self)}

    def on_board(self):
        """Whether the board can make this fault (its control file, in its
        bare form, or an open-file limit), or only the host models have it."""
        return KINDS[self.kind].reach != "HOST" and self.at is None

    def board_control(self, errno_numbers):
        """The board control file's line for this fault; errno_numbers maps
        errno names to the board's numbers."""
        if not KINDS[self.kind].board:
            raise FaultError("the board's control file has no %r; the board runner sets it up" % self.kind)
        if self.at is not None:
            raise FaultError("the board's control file takes no @ form: %r" % str(self))
        v = self.value
        return "%s %d" % (self.kind, errno_numbers[v] if isinstance(v, str) else v)


def parse(phrase):
    """The Fault of a phrase; FaultError saying why for anything else."""
    if not isinstance(phrase, str):
        raise FaultError("a fault is a phrase, not %r" % (phrase,))
    words = phrase.split(" ")
    kind = KINDS.get(words[0])
    if kind is None:
        if words[0] == "nofile":
            raise FaultError("%r: an open-file limit limits the run, not the driver: not a fault" % phrase)
        raise FaultError("unknown fault %r (one of: %s)" % (phrase, USAGE))
    if kind.operand is None:
        if len(words) != 1:
            raise FaultError("%r: %s takes nothing after it" % (phrase, kind.word))
        return Fault(kind.word)
    if len(words) != 2:
        raise FaultError("%r: %s takes one %s, after one space" % (phrase, kind.word, kind.operand))
    operand, at = words[1], None
    if kind.when != "RUN" and "@" in operand:
        operand, when = operand.split("@", 1)
        at = "all" if when == "all" else int(when) if re.fullmatch(r"[1-9][0-9]*", when) else None
        if at is None or (at != "all" and at >= 0xffffffff):
            raise FaultError("%r: @%s is no request number from 1, nor all" % (phrase, when))
    value = kind.read(operand)
    if value is None:
        raise FaultError("%r: %r is no %s" % (phrase, operand, kind.what))
    return Fault(kind.word, value, at)
