# SPDX-License-Identifier: GPL-2.0-only
"""swadm's fixed output texts, as the tests expect them: the test side's one
copy, kept apart from the code under test (src/front_end.cpp holds the
tool's own). The bytes are frozen: the double blank after "inclusive." and
"FATAL:", and the blank before the newline of the ERROR lines, are part of
them.

Lines are bytes without their newline; the *_line() functions format the
lines that carry a number exactly as the tool's printf formats do
(%d of a 32-bit int, %x and %lx of a 32-bit value).

    STDOUT_LINES, STDERR_LINES   every fixed line, by stream
    *_FORMAT                     the lines with numbers, as the tool's
                                 printf formats
    MESSAGES                     every fixed line and format
    stdout_line_ok(line)         whether a stdout line is a fixed line or
                                 one of the formats with numbers in range
    stderr_line_ok(line)         the same for stderr
"""
import re

FATAL = b"FATAL:  Couldn't open a socket..go figure!"
READ_FAILED = b"try to read lan mii reg fail"
WRITE_FAILED = b"try to write lan mii reg fail"
ADD_VLAN_FAILED = b"ERROR: trying to add VLAN "
ENABLE_FAILED = b"ERROR: trying to enable VLAN Tag "
DISABLE_FAILED = b"ERROR: trying to disable VLAN Tag "

COUNT_FORMAT = b"Expecting argc to be 3-5, inclusive.  Was: %d"
PORTMASK_FORMAT = b"portmask==%d"
REGISTER_FORMAT = b"reg %d.%d ==%x"
VALUE_FORMAT = b"value==%lx"  # Python, like printf, takes the l

STDOUT_LINES = (READ_FAILED, WRITE_FAILED)
STDERR_LINES = (FATAL, ADD_VLAN_FAILED, ENABLE_FAILED, DISABLE_FAILED)
MESSAGES = STDOUT_LINES + STDERR_LINES + (COUNT_FORMAT, PORTMASK_FORMAT, REGISTER_FORMAT,
                                          VALUE_FORMAT)


def _int32(v):
    v &= 0xffffffff
    return v - (1 << 32) if v & 0x80000000 else v


def count_line(argc):
    """The argument-count line for an argument vector of argc words
    (the program name included)."""
    return COUNT_FORMAT % argc


def portmask_line(portmask):
    return PORTMASK_FORMAT % _int32(portmask)


def register_line(phyaddr, regid, regvalue):
    return REGISTER_FORMAT % (_int32(phyaddr), _int32(regid), regvalue & 0xffffffff)


def value_line(regvalue):
    return VALUE_FORMAT % (regvalue & 0xffffffff)


_D = rb"(0|-?[1-9][0-9]{0,9})"   # %d: no leading zeros, no "-0"
_X = rb"(0|[1-9a-f][0-9a-f]{0,7})"  # %x of 32 bits: lower case, no leading zeros
# The lines with numbers: their pattern, and the groups that are %d of an
# int32 (the count of words is any int).
_FORMATS = (
    (re.compile(rb"Expecting argc to be 3-5, inclusive\.  Was: (0|[1-9][0-9]*)"), ()),
    (re.compile(rb"portmask==" + _D), (1,)),
    (re.compile(rb"reg " + _D + rb"\." + _D + rb" ==" + _X), (1, 2)),
    (re.compile(rb"value==" + _X), ()),
)


def stdout_line_ok(line):
    """True if line (bytes, no newline) is one swadm may print on stdout."""
    if line in STDOUT_LINES:
        return True
    for pattern, int32_groups in _FORMATS:
        m = pattern.fullmatch(line)
        if m:
            return all(-(1 << 31) <= int(m.group(g)) < (1 << 31) for g in int32_groups)
    return False


def stderr_line_ok(line):
    return line in STDERR_LINES


def lines_ok(data, line_ok):
    """The lines of data (bytes) that are not the tool's, and whether the
    last one is unterminated: (bad lines, unterminated)."""
    if not data:
        return [], False
    parts = data.split(b"\n")
    return [l for l in parts[:-1] if not line_ok(l)], parts[-1] != b""
