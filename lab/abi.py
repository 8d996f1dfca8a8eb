# SPDX-License-Identifier: GPL-2.0-only
"""The driver interface as the header shared with the driver declares it,
from the compiler's reading of include/ip175c_ioctl.h (lab.facts), so that
no test retypes a code, a command or a field:

    CODES['SIOCSVLANPORT']      request codes, including SIOCLAST
    SIOCDEVPRIVATE              the first device-private code (the kernel's)
    COMMANDS['Set_VLAN_Port']   values of request_cmd, including VODX
    WORDS                       the record's 32-bit words in order:
                                request_cmd, portmask, phyaddr, regid,
                                regvalue, tagmask, VID[0] .. VID[3]
    record(cmd, **fields)       the ten words of a record, e.g.
                                record('Set_Lan_Mii', phyaddr=1, regid=4, regvalue=0x1e1)
    record_bytes(words, order)  a record as a target's memory holds it, order
                                "big" or "little" (the target's byte order)
    record_words(data, order)   the ten words of a record read from memory
    record_problem(seen, want, order)
                                None if two records match, else a line that
                                says which byte order the record was read in
                                and names a record in the other order

What swadm sends (the request of a command, its code, the fields it fills)
is the command table's: lab.commands.
"""
import os
import re

from . import ROOT, facts

HEADER = os.path.join(ROOT, "include", "ip175c_ioctl.h")

_FACTS = facts.load()
SIOCDEVPRIVATE = _FACTS["SIOCDEVPRIVATE"]
CODES = dict(_FACTS["codes"])
COMMANDS = dict(_FACTS["commands"])
# lab/facts.c holds the record to 32-bit words that tile it, in order.
WORDS = tuple(w["name"] for w in _FACTS["record"]["words"])
RECORD_SIZE = _FACTS["record"]["size"]
CODE_NAMES = {v: k for k, v in CODES.items()}
COMMAND_NAMES = {v: k for k, v in COMMANDS.items()}


def record(cmd, **fields):
    """The ten words of a record: cmd is a command name or value, fields are
    named as the header names them (VID words as VID0 .. VID3)."""
    words = [0] * len(WORDS)
    words[0] = COMMANDS[cmd] if isinstance(cmd, str) else cmd
    for name, value in fields.items():
        key = re.sub(r"^VID(\d)$", r"VID[\1]", name)
        if key not in WORDS or key == "request_cmd":
            raise KeyError("no record field %r" % name)
        words[WORDS.index(key)] = value & 0xffffffff
    return words


BYTE_ORDERS = ("big", "little")


def record_bytes(words, order):
    """The 40 bytes of a record in a target's memory, in its byte order."""
    return b"".join((w & 0xffffffff).to_bytes(4, order) for w in words)


def record_words(data, order):
    """The words of a record read from a target's memory in its byte order;
    40 bytes exactly, or ValueError."""
    if order not in BYTE_ORDERS:
        raise ValueError("byte order %r is neither big nor little" % (order,))
    if len(data) != RECORD_SIZE:
        raise ValueError("a record is %d bytes, not %d" % (RECORD_SIZE, len(data)))
    return [int.from_bytes(data[i:i + 4], order) for i in range(0, len(data), 4)]


def record_problem(seen, want, order):
    """None if the record seen (words read in the target's byte order) is
    the one wanted; else what differs, with the order it was read in, and
    whether it is the wanted record written in the other order."""
    if seen == want:
        return None
    line = "record %s, expected %s (read %s-endian, the target's order)" % (
        " ".join("%08x" % w for w in seen) if seen is not None else None,
        " ".join("%08x" % w for w in want) if want is not None else None, order)
    if seen is not None and want is not None:
        other = BYTE_ORDERS[1 - BYTE_ORDERS.index(order)]
        if record_words(record_bytes(seen, order), other) == want:
            line += ": it is the expected record written %s-endian" % other
    return line
