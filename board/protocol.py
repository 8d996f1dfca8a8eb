# SPDX-License-Identifier: GPL-2.0-only
"""The board's protocol as board/init/board_protocol.h declares it for
/init: the words of its plan and of its console reports, which the host
side uses by the header's names.

    MARK, EMPTY     b"SWB1", the payload of a report without one ("-")
    MODULE          where /init finds the driver model on the board
    check(body)     the check of a report's "<seq> <kind> <payload>" (bytes),
                    as its hex digits
    CHECK_DIGITS    how many
    STEP, STREAM, REPORT, STATUS, RAW_OPTION, RAW_FD, RAW_MEMORY
                    name -> word: STEP.stall_log is "stall-log"
    words(names)    the words of one of those, in the header's order

A list or name the header lacks is an error (abi.HeaderError) when this is
imported, and a name the host uses that the header lacks is one on use
(AttributeError), never a guess.
"""
import os
import re
from types import SimpleNamespace

from lab import c_macros
from lab.abi import HeaderError

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "init", "board_protocol.h")


def _list(text, name):
    """{name: (word, ...)} of the X-macro list `name`."""
    rows = {}
    for args in c_macros.x_rows(text, name, HEADER):
        key, *words = args
        if not re.fullmatch(r"[a-z_]+", key) or not words or \
                not all(re.fullmatch(r'"[^"\\]*"', w) for w in words) or key in rows:
            raise HeaderError("%s: %s: bad row X(%s)" % (HEADER, name, ", ".join(args)))
        rows[key] = tuple(c_macros.unquoted(w) for w in words)
    return rows


def _words(text, name):
    return SimpleNamespace(**{k: v[0] for k, v in _list(text, name).items()})


with open(HEADER, encoding="ascii") as _f:
    _TEXT = _f.read()

MARK = c_macros.string(_TEXT, "SWB_MARK", HEADER).encode("ascii")
EMPTY = c_macros.string(_TEXT, "SWB_EMPTY", HEADER)
MODULE = c_macros.string(_TEXT, "SWB_MODULE", HEADER)
CHECK_DIGITS = c_macros.number(_TEXT, "SWB_CHECK_DIGITS", HEADER)
_BASIS = c_macros.number(_TEXT, "SWB_FNV_BASIS", HEADER)
_PRIME = c_macros.number(_TEXT, "SWB_FNV_PRIME", HEADER)
STEP = _words(_TEXT, "SWB_STEPS")
STREAM = _words(_TEXT, "SWB_STREAMS")
REPORT = _words(_TEXT, "SWB_REPORTS")
STATUS = _words(_TEXT, "SWB_STATUSES")
RAW_OPTION = _words(_TEXT, "SWB_RAW_OPTIONS")
RAW_FD = _words(_TEXT, "SWB_RAW_FDS")
RAW_MEMORY = _words(_TEXT, "SWB_RAW_MEMORY")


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
