# SPDX-License-Identifier: GPL-2.0-only
"""The fault phrases: one name for each way a driver model can misbehave,
the same in the table, swadm-sim's options, the in-process shim's
environment and the board's control file.

    no-socket     socket() fails (swadm prints its FATAL line, exit 2)
    fail ERRNO    the next private request fails with that errno (a name
                  such as EIO, or a number)
    answer N      a successful request returns N (N >= 0)
    nofile N      the run's open-file limit

(Earlier command lines against the same state, "before", are a list of
command lines rather than a phrase: the table's `before` key.)

    parse("fail EIO")          -> Fault("fail", "EIO"); FaultError if bad
    fault.sim_options()        -> ["--fail", "EIO"]  (FaultError for nofile)
    fault.inproc_env()         -> {"SWADM_MODEL_FAULT": "fail EIO"}  (likewise)
    fault.board_control(errno) -> "fail 5" (errno maps names to numbers)
"""
import errno as _errno
import re
from dataclasses import dataclass

KINDS = ("no-socket", "fail", "answer", "nofile")


class FaultError(ValueError):
    pass


@dataclass(frozen=True)
class Fault:
    kind: str
    value: object = None  # errno name or number for fail, an int for answer and nofile

    def __str__(self):
        return self.kind if self.value is None else "%s %s" % (self.kind, self.value)

    def sim_options(self):
        """swadm-sim's options for this fault."""
        self._not_nofile()
        return ["--" + self.kind] + ([] if self.value is None else [str(self.value)])

    def inproc_env(self):
        """The in-process shim's environment for this fault."""
        self._not_nofile()
        return {"SWADM_MODEL_FAULT": str(self)}

    def _not_nofile(self):
        # The host models open files of their own in the tool's process (the
        # shim) or around it (the supervisor): only the board limits the
        # tool alone.
        if self.kind == "nofile":
            raise FaultError("%s: the host models cannot limit the tool alone" % self)

    def board_control(self, errno_numbers):
        """The board control file's line for this fault; errno_numbers maps
        errno names to the board's numbers."""
        if self.kind == "fail":
            v = self.value
            return "fail %d" % (v if isinstance(v, int) else errno_numbers[v])
        if self.kind == "answer":
            return "answer %d" % self.value
        raise FaultError("the board's control file has no %r; the board runner sets it up" % self.kind)


def parse(phrase):
    """The Fault of a phrase; FaultError saying why for anything else."""
    if not isinstance(phrase, str):
        raise FaultError("a fault is a phrase, not %r" % (phrase,))
    words = phrase.split()
    if not words or words[0] not in KINDS:
        raise FaultError("unknown fault %r (one of: no-socket, fail ERRNO, answer N, nofile N)" % phrase)
    kind, rest = words[0], words[1:]
    if kind == "no-socket":
        if rest:
            raise FaultError("%r: no-socket takes nothing after it" % phrase)
        return Fault(kind)
    if len(rest) != 1:
        raise FaultError("%r: %s takes one value" % (phrase, kind))
    value = rest[0]
    if kind == "fail":
        if re.fullmatch(r"[1-9][0-9]*", value):
            return Fault(kind, int(value))
        if not re.fullmatch(r"E[A-Z0-9]+", value) or not hasattr(_errno, value):
            raise FaultError("%r: %r is no errno name" % (phrase, value))
        return Fault(kind, value)
    if not re.fullmatch(r"0|[1-9][0-9]*", value) or int(value) > 0x7fffffff:
        raise FaultError("%r: %s takes a number from 0 to 2147483647" % (phrase, kind))
    return Fault(kind, int(value))
