# SPDX-License-Identifier: GPL-2.0-only
"""The driver interface as the header shared with the driver declares it.

The request codes and command values are read from include/ip175c_ioctl.h
(and SIOCDEVPRIVATE from the kernel's linux/sockios.h, which the header
includes), so that no test retypes them:

    CODES['SIOCSVLANPORT']      request codes, including SIOCLAST
    SIOCDEVPRIVATE              the first device-private code (the kernel's)
    COMMANDS['Set_VLAN_Port']   values of request_cmd, including VODX
    WORDS                       the record's 32-bit words in order:
                                request_cmd, portmask, phyaddr, regid,
                                regvalue, tagmask, VID[0] .. VID[3]
    record(cmd, **fields)       the ten words of a record, e.g.
                                record('Set_Lan_Mii', phyaddr=1, regid=4, regvalue=0x1e1)
    code_for(cmd)               the code a command is sent with by swadm
    TOOL_FIELDS                 the fields swadm fills (lab.commands)
    record_bytes(words, order)  a record as a target's memory holds it, order
                                "big" or "little" (the target's byte order)
    record_words(data, order)   the ten words of a record read from memory
    record_problem(seen, want, order)
                                None if two records match, else a line that
                                says which byte order the record was read in
                                and names a record in the other order

A header this module cannot read is an error (HeaderError), never a guess.
"""
import os
import re

from . import ROOT

HEADER = os.path.join(ROOT, "include", "ip175c_ioctl.h")
SOCKIOS_DIRS = ("/usr/include", "/usr/local/include")


class HeaderError(Exception):
    pass


def _strip_comments(text):
    return re.sub(r"/\*.*?\*/|//[^\n]*", " ", text, flags=re.S)


def _number(token, where):
    try:
        return int(token, 16) if token.lower().startswith("0x") else int(token, 10)
    except ValueError:
        raise HeaderError("%s: %r is not a number" % (where, token)) from None


def _sioc_dev_private():
    for d in SOCKIOS_DIRS:
        path = os.path.join(d, "linux", "sockios.h")
        if os.path.exists(path):
            with open(path, encoding="ascii", errors="replace") as f:
                m = re.search(r"#define\s+SIOCDEVPRIVATE\s+(\w+)", f.read())
            if not m:
                raise HeaderError("%s defines no SIOCDEVPRIVATE" % path)
            return _number(m.group(1), path)
    raise HeaderError("linux/sockios.h not found in %s (Debian: linux-libc-dev)"
                      % ", ".join(SOCKIOS_DIRS))


def _enum_body(text, pattern, what):
    m = re.search(pattern + r"\s*\{(.*?)\}", text, flags=re.S)
    if not m:
        raise HeaderError("%s: no %s" % (HEADER, what))
    return [item.strip() for item in m.group(1).split(",") if item.strip()]


def _read(path=HEADER):
    with open(path, encoding="ascii") as f:
        text = _strip_comments(f.read())
    base = None
    codes = {}
    for item in _enum_body(text, r"enum", "enum of request codes"):
        m = re.fullmatch(r"(\w+)\s*=\s*SIOCDEVPRIVATE\s*\+\s*(\w+)", item)
        if not m:
            raise HeaderError("%s: request code %r is not SIOCDEVPRIVATE + N" % (path, item))
        if base is None:
            base = _sioc_dev_private()
        codes[m.group(1)] = base + _number(m.group(2), path)
    commands = {}
    for item in _enum_body(text, r"enum\s+IP175C_vlan_ioctl_cmds", "enum IP175C_vlan_ioctl_cmds"):
        m = re.fullmatch(r"(\w+)\s*=\s*(\w+)", item)
        if not m:
            raise HeaderError("%s: command %r has no explicit value" % (path, item))
        commands[m.group(1)] = _number(m.group(2), path)
    m = re.search(r"struct\s+IP175C_vlan_ioctl_args\s*\{(.*?)\}", text, flags=re.S)
    if not m:
        raise HeaderError("%s: no struct IP175C_vlan_ioctl_args" % path)
    words = []
    for field in (f.strip() for f in m.group(1).split(";") if f.strip()):
        fm = re.fullmatch(r"__u32\s+(\w+)(?:\s*\[\s*(\d+)\s*\])?", field)
        if not fm:
            raise HeaderError("%s: record field %r is not a __u32 or __u32 array" % (path, field))
        if fm.group(2):
            words += ["%s[%d]" % (fm.group(1), i) for i in range(int(fm.group(2)))]
        else:
            words.append(fm.group(1))
    # The header checks its own values at compile time; hold it to them here.
    for name, value in re.findall(r"IP175C_ASSERT\(\s*(SIOC\w+)\s*==\s*(\w+)", text):
        if codes.get(name) != _number(value, path):
            raise HeaderError("%s: %s read as %r, but the header asserts %s"
                              % (path, name, codes.get(name), value))
    return codes, commands, tuple(words)


CODES, COMMANDS, WORDS = _read()
SIOCDEVPRIVATE = _sioc_dev_private()
CODE_NAMES = {v: k for k, v in CODES.items()}
COMMAND_NAMES = {v: k for k, v in COMMANDS.items()}


def __getattr__(name):
    # TOOL_FIELDS, the fields that swadm fills (the rest of the record is
    # always zero), come from the command table, which imports this module.
    if name == "TOOL_FIELDS":
        from . import commands
        return commands.FIELDS
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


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


def code_for(cmd):
    """The request code swadm sends a command with (its row in
    lab.commands); SIOCSVLANPORT for a command the tool never sends."""
    from . import commands
    cmd = COMMAND_NAMES.get(cmd, cmd)
    rows = [r for r in commands.ROWS if r.cmd == cmd]
    return rows[0].code_value if rows else CODES["SIOCSVLANPORT"]


def request(cmd, name="eth0", **fields):
    """A request as the models log it: {"code", "name", "words"}."""
    return {"code": code_for(cmd), "name": name, "words": record(cmd, **fields)}


BYTE_ORDERS = ("big", "little")


def record_bytes(words, order):
    """The 40 bytes of a record in a target's memory, in its byte order."""
    return b"".join((w & 0xffffffff).to_bytes(4, order) for w in words)


def record_words(data, order):
    """The words of a record read from a target's memory in its byte order;
    40 bytes exactly, or ValueError."""
    if order not in BYTE_ORDERS:
        raise ValueError("byte order %r is neither big nor little" % (order,))
    if len(data) != 4 * len(WORDS):
        raise ValueError("a record is %d bytes, not %d" % (4 * len(WORDS), len(data)))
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
