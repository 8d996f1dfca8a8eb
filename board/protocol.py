# SPDX-License-Identifier: GPL-2.0-only
"""The board's protocol as board/init/board_protocol.h declares it for
/init, from the compiler's reading of it (lab.facts): the words of the
steps it runs and of its console reports, which the host side uses by the header's names.

    MARK, EMPTY     b"SWB1", the payload of a report without one ("-")
    MODULE          where /init finds the driver model on the board
    STEPS_FILE      where it finds the steps it runs
    check(body)     the check of a report's "<seq> <kind> <payload>" (bytes),
                    as its hex digits
    CHECK_DIGITS    how many
    STEP, STREAM, REPORT, STATUS, RAW_OPTION, RAW_FD, RAW_MEMORY
                    name -> word: STEP.stall_log is "stall-log"
    words(names)    the words of one of those, in the header's order

A name the host uses that the header lacks is an error on use
(AttributeError), never a guess.
"""
from types import SimpleNamespace

from lab import facts

_BOARD = facts.load()["board"]


def _words(name):
    """name -> its first word, of the X-macro list `name`."""
    return SimpleNamespace(**{k: v[0] for k, v in _BOARD[name].items()})


MARK = _BOARD["SWB_MARK"].encode("ascii")
EMPTY = _BOARD["SWB_EMPTY"]
MODULE = _BOARD["SWB_MODULE"]
STEPS_FILE = _BOARD["SWB_STEPS_FILE"]
CHECK_DIGITS = _BOARD["SWB_CHECK_DIGITS"]
_BASIS = _BOARD["SWB_FNV_BASIS"]
_PRIME = _BOARD["SWB_FNV_PRIME"]
STEP = _words("SWB_STEPS")
STREAM = _words("SWB_STREAMS")
REPORT = _words("SWB_REPORTS")
STATUS = _words("SWB_STATUSES")
RAW_OPTION = _words("SWB_RAW_OPTIONS")
RAW_FD = _words("SWB_RAW_FDS")
RAW_MEMORY = _words("SWB_RAW_MEMORY")


def fnv1a(data):
    h = _BASIS
    for b in data:
        h ^= b
        h = (h * _PRIME) & 0xFFFFFFFF
    return h


def check(body):
    return b"%0*x" % (CHECK_DIGITS, fnv1a(body))


def words(names):
    return tuple(vars(names).values())
