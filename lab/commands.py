# SPDX-License-Identifier: GPL-2.0-only
"""swadm's commands as the tests know them: the test side's one table of
them, kept apart from the code under test (src/front_end.cpp holds the
tool's own). Everything else the tests know about a command is derived from
a row here: the request rules (lab.rules), the fixed lines and their
patterns (lab.texts), the fuzzers' words and pairings (fuzz/,
lab.c_header), and the command lines of the README and the man page.

A row (Command) holds:

    word        the command word, as bytes
    match       "whole": the word exactly; "first4": a word whose first
                four bytes are the row's (the word "vlan" and anything after)
    operand     the second word that selects the row ("igmp", "no"),
                matched whole, or None
    cmd, code   the request_cmd value and the request code, by their names
                in include/ip175c_ioctl.h
    reads       the record fields set from argv[2], argv[3], ... in order,
                each with its conversion: "decimal" or "hex"
    echo        the line printed about the request, or None: a printf
                format, the fields it shows in order, and whether it comes
                "before" the request (it echoes what is sent) or "after" it
                (it shows what the driver left in the record)
    failure     the line printed when the request fails, and its stream
                ("stdout" or "stderr")

Tool-wide texts: FATAL (no socket) and COUNT_FORMAT (a wrong number of
words, also a command whose operands are missing); MIN_ARGC and MAX_ARGC
bound the words, the program name included.

    ROWS                  the rows, in the order the tool tries them
    by_cmd(name)          the row sending request_cmd name
    SENT_COMMANDS         request_cmd names any row sends, in row order
    UNSENT                request_cmd names of the header that the tool
                          never sends (VODX)
    header_problems()     the header's commands that are neither a row's
                          nor UNSENT (a command added to the header and
                          not to this table), and UNSENT names it lacks
    SENT_CODES            request code names any row sends
    FIELDS                record fields any row sets (the rest of a
                          record swadm sends is zero)
    code_for(cmd)         the request code a command is sent with
                          (SIOCSVLANPORT for one no row sends)
    request(cmd, name="eth0", **fields)
                          a request as the models log it: {"code", "name",
                          "words"}
    WORDS                 every word the tool compares against (command
                          words, then operand words)
    usage(row)            the row's command line as the man page writes it
                          ("miiw phy reg value"; the README's has the
                          operands' names in capitals)

The bytes of the texts are frozen: the double blank after "inclusive." and
"FATAL:", and the blank before the newline of the ERROR lines, are part of
them.
"""
from dataclasses import dataclass

from . import abi

FATAL = b"FATAL:  Couldn't open a socket..go figure!"
COUNT_FORMAT = b"Expecting argc to be 3-5, inclusive.  Was: %d"
MIN_ARGC, MAX_ARGC = 3, 5

CONVERSIONS = ("decimal", "hex")
MATCHES = ("whole", "first4")
STREAMS = ("stdout", "stderr")
ECHO_WHEN = ("before", "after")


@dataclass(frozen=True)
class Echo:
    format: bytes
    fields: tuple
    when: str


@dataclass(frozen=True)
class Command:
    word: bytes
    match: str
    operand: object  # bytes or None
    cmd: str
    code: str
    reads: tuple  # ((field, conversion), ...)
    echo: object  # Echo or None
    failure: bytes
    failure_stream: str
    # How the README and the man page name each operand.
    operand_names: tuple = ()

    @property
    def value(self):
        """request_cmd, from the header."""
        return abi.COMMANDS[self.cmd]

    @property
    def code_value(self):
        return abi.CODES[self.code]

    @property
    def last_index(self):
        """The highest argv index the row reads (2 at least: the command
        line always has three words)."""
        return max(2, 1 + len(self.reads))


ADD_VLAN_FAILED = b"ERROR: trying to add VLAN "

ROWS = (
    Command(b"rst", "whole", None, "Switch_Reset", "SIOCSVLANPORT", (), None,
            ADD_VLAN_FAILED, "stderr", ("word",)),
    Command(b"vlan", "first4", None, "Set_VLAN_Port", "SIOCSVLANPORT",
            (("portmask", "decimal"),), Echo(b"portmask==%d", ("portmask",), "before"),
            ADD_VLAN_FAILED, "stderr", ("portmask",)),
    Command(b"miir", "whole", None, "Get_Lan_Mii", "SIOCGVLANPORT",
            (("phyaddr", "decimal"), ("regid", "decimal")),
            Echo(b"reg %d.%d ==%x", ("phyaddr", "regid", "regvalue"), "after"),
            b"try to read lan mii reg fail", "stdout", ("phy", "reg")),
    Command(b"miiw", "whole", None, "Set_Lan_Mii", "SIOCSVLANPORT",
            (("phyaddr", "decimal"), ("regid", "decimal"), ("regvalue", "hex")),
            Echo(b"value==%lx", ("regvalue",), "before"),
            b"try to write lan mii reg fail", "stdout", ("phy", "reg", "value")),
    Command(b"active", "whole", b"igmp", "Enable_IGMP_Snoop", "SIOCSVLANPORT", (), None,
            b"ERROR: trying to enable VLAN Tag ", "stderr"),
    Command(b"active", "whole", b"no", "Disable_VLAN", "SIOCSVLANPORT", (), None,
            b"ERROR: trying to disable VLAN Tag ", "stderr"),
)


class TableError(Exception):
    pass


def _validate(rows):
    """Holds the table to what the tool's front end can express; a row that
    breaks it is an error at import, not a test that cannot fail."""
    seen = set()
    for r in rows:
        where = "command %s" % r.cmd
        if r.cmd not in abi.COMMANDS or r.code not in abi.CODES:
            raise TableError("%s: %s or %s is not in %s" % (where, r.cmd, r.code, abi.HEADER))
        if r.match not in MATCHES or r.failure_stream not in STREAMS:
            raise TableError("%s: match %r or stream %r unknown" % (where, r.match, r.failure_stream))
        if r.match == "first4" and len(r.word) != 4:
            raise TableError("%s: a first4 word has four bytes" % where)
        for field, conversion in r.reads:
            if field not in abi.WORDS or field == "request_cmd" or conversion not in CONVERSIONS:
                raise TableError("%s: reads %r as %r" % (where, field, conversion))
        if r.echo is not None:
            if r.echo.when not in ECHO_WHEN or r.echo.format.count(b"%") != len(r.echo.fields):
                raise TableError("%s: echo %r does not show its fields" % (where, r.echo))
            # Before the request, only what is about to be sent is known.
            if r.echo.when == "before" and not set(r.echo.fields) <= {f for f, _ in r.reads}:
                raise TableError("%s: an echo before the request shows only fields it reads" % where)
        if r.operand is not None and r.reads:
            raise TableError("%s: a row selected by its operand reads no operands" % where)
        if len(r.operand_names) != max(len(r.reads), 0 if r.operand is not None else 1):
            raise TableError("%s: one operand name for each operand" % where)
        key = (r.word, r.operand)
        if key in seen or r.cmd in {s.cmd for s in rows if s is not r}:
            raise TableError("%s: a second row for %r or for the command" % (where, key))
        seen.add(key)
        if 1 + len(r.reads) > MAX_ARGC - 1:
            raise TableError("%s: more operands than the tool takes" % where)


_validate(ROWS)


def by_cmd(name):
    for r in ROWS:
        if r.cmd == name:
            return r
    raise KeyError("no command row sends %s" % name)


def _unique(items):
    return tuple(dict.fromkeys(items))


SENT_COMMANDS = _unique(r.cmd for r in ROWS)
SENT_CODES = _unique(r.code for r in ROWS)
UNSENT = ("VODX",)
FIELDS = _unique(f for r in ROWS for f, _ in r.reads)
WORDS = _unique([r.word for r in ROWS] + [r.operand for r in ROWS if r.operand is not None])


def header_problems(header_commands=abi.COMMANDS):
    found = ["%s is in %s, and no row sends it nor is it UNSENT" % (name, abi.HEADER)
             for name in header_commands if name not in SENT_COMMANDS + UNSENT]
    found += ["UNSENT names %s, which %s lacks or a row sends" % (name, abi.HEADER)
              for name in UNSENT if name not in header_commands or name in SENT_COMMANDS]
    return found


def code_for(cmd):
    cmd = abi.COMMAND_NAMES.get(cmd, cmd)
    rows = [r for r in ROWS if r.cmd == cmd]
    return rows[0].code_value if rows else abi.CODES["SIOCSVLANPORT"]


def request(cmd, name="eth0", **fields):
    return {"code": code_for(cmd), "name": name, "words": abi.record(cmd, **fields)}


def usage(row):
    """The row's command line as the README and the man page write it:
    the word, then the operand word or the operands' names."""
    words = [row.word.decode("ascii")]
    words += [row.operand.decode("ascii")] if row.operand is not None else list(row.operand_names)
    return " ".join(words)
