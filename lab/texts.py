# SPDX-License-Identifier: GPL-2.0-only
"""swadm's fixed output texts, as the tests expect them, derived from the
command table (lab.commands), which holds the test side's one copy of
them.

Lines are bytes without their newline; the *_line() functions format the
lines that carry a number exactly as the tool's printf formats do
(%d of a 32-bit int, %x and %lx of a 32-bit value).

    FATAL, COUNT_FORMAT          the tool-wide lines
    READ_FAILED, ...             the failure lines, by name
    PORTMASK_FORMAT, ...         the echoed lines, as the tool's printf formats
    STDOUT_LINES, STDERR_LINES   every fixed line, by stream
    FORMATS                      every line with numbers, as printf formats
    MESSAGES                     every fixed line and format, once each
    stdout_line_ok(line)         whether a stdout line is a fixed line or
                                 one of the formats with numbers in range
    stderr_line_ok(line)         the same for stderr
"""
import re

from . import commands

_ROW = commands.by_cmd
FATAL = commands.FATAL
COUNT_FORMAT = commands.COUNT_FORMAT
READ_FAILED = _ROW("Get_Lan_Mii").failure
WRITE_FAILED = _ROW("Set_Lan_Mii").failure
ADD_VLAN_FAILED = _ROW("Set_VLAN_Port").failure
ENABLE_FAILED = _ROW("Enable_IGMP_Snoop").failure
DISABLE_FAILED = _ROW("Disable_VLAN").failure
PORTMASK_FORMAT = _ROW("Set_VLAN_Port").echo.format
REGISTER_FORMAT = _ROW("Get_Lan_Mii").echo.format
VALUE_FORMAT = _ROW("Set_Lan_Mii").echo.format  # Python, like printf, takes the l


def _unique(items):
    return tuple(dict.fromkeys(items))


STDOUT_LINES = _unique(r.failure for r in commands.ROWS if r.failure_stream == "stdout")
STDERR_LINES = _unique((FATAL,) + tuple(r.failure for r in commands.ROWS if r.failure_stream == "stderr"))
FORMATS = _unique((COUNT_FORMAT,) + tuple(r.echo.format for r in commands.ROWS if r.echo))
MESSAGES = _unique(STDOUT_LINES + STDERR_LINES + FORMATS)


def _int32(v):
    v &= 0xffffffff
    return v - (1 << 32) if v & 0x80000000 else v


def count_line(argc):
    """The argument-count line for an argument vector of argc words
    (the program name included)."""
    return COUNT_FORMAT % argc


def echo_line(row, record):
    """The line a row echoes, given the record's words (abi.WORDS order):
    %d of a field as an int32, %x and %lx of it as 32 bits."""
    values = []
    conversions = re.findall(rb"%l?[dx]", row.echo.format)
    for field, conversion in zip(row.echo.fields, conversions):
        v = record[commands.abi.WORDS.index(field)]
        values.append(_int32(v) if conversion == b"%d" else v & 0xffffffff)
    return row.echo.format % tuple(values)


def _record(**fields):
    return commands.abi.record(0, **fields)


def portmask_line(portmask):
    return echo_line(_ROW("Set_VLAN_Port"), _record(portmask=portmask))


def register_line(phyaddr, regid, regvalue):
    return echo_line(_ROW("Get_Lan_Mii"), _record(phyaddr=phyaddr, regid=regid, regvalue=regvalue))


def value_line(regvalue):
    return echo_line(_ROW("Set_Lan_Mii"), _record(regvalue=regvalue))


_D = rb"(0|-?[1-9][0-9]{0,9})"   # %d of an int32: no leading zeros, no "-0"
_X = rb"(0|[1-9a-f][0-9a-f]{0,7})"  # %x of 32 bits: lower case, no leading zeros
_COUNT = rb"(0|[1-9][0-9]*)"  # %d of the count of words: any int, never negative


def pattern(fmt):
    """A printf format as a regular expression of the lines it prints, and
    the groups that are %d of an int32 (to be range-checked)."""
    out, int32_groups = [], []
    parts = re.split(rb"(%l?[dx])", fmt)
    for i, part in enumerate(parts):
        group = i // 2 + 1
        if i % 2 == 0:
            out.append(re.escape(part))
        elif part == b"%d" and fmt == COUNT_FORMAT:
            out.append(_COUNT)
        elif part == b"%d":
            out.append(_D)
            int32_groups.append(group)
        else:
            out.append(_X)
    return re.compile(b"".join(out)), tuple(int32_groups)


_PATTERNS = tuple(pattern(f) for f in FORMATS)


def stdout_line_ok(line):
    """True if line (bytes, no newline) is one swadm may print on stdout."""
    if line in STDOUT_LINES:
        return True
    for regex, int32_groups in _PATTERNS:
        m = regex.fullmatch(line)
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
