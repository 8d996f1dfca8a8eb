# SPDX-License-Identifier: GPL-2.0-only
"""What no run of swadm may send, whatever its command line and whatever
the driver answers. Every runner that sees requests applies these on top of
the requests its case expects.

    problems(requests) -> list of texts; requests as the models log them:
                          [{"code": int, "name": str, "words": [10 ints]}]

A run sends at most one request; to eth0; with request_cmd one of the
commands of the command table (lab.commands: never 0 nor a command the
tool does not send, such as VODX), and with that row's request code; every
field that row does not read zero (the record is cleared first), so the
fields no row sets (tagmask and VID) always.
"""
from . import abi, commands

# The rules as data, also for the C++ fuzzer (lab.c_header).
INTERFACE = "eth0"
SENT_CODES = commands.SENT_CODES
SENT_COMMANDS = commands.SENT_COMMANDS
UNUSED_WORDS = tuple(i for i, w in enumerate(abi.WORDS)
                     if w != "request_cmd" and w not in commands.FIELDS)

_CODE_OF = {r.value: r.code_value for r in commands.ROWS}
_READS = {r.value: {f for f, _ in r.reads} for r in commands.ROWS}
_CODES = {abi.CODES[c] for c in SENT_CODES}


def problems(requests):
    found = []
    if len(requests) > 1:
        found.append("%d requests in one run" % len(requests))
    for r in requests:
        words = r.get("words")
        if r.get("name") != INTERFACE:
            found.append("request to %r, not %s" % (r.get("name"), INTERFACE))
        if not isinstance(words, list) or len(words) != len(abi.WORDS):
            found.append("request record unreadable or not %d words: %r" % (len(abi.WORDS), r))
            continue
        code = r.get("code")
        if code not in _CODES:
            found.append("request code %s" % abi.CODE_NAMES.get(code, code))
        cmd = words[0]
        if cmd not in _CODE_OF:
            found.append("request_cmd %s sent" % abi.COMMAND_NAMES.get(cmd, cmd))
        elif code in abi.CODE_NAMES and code != _CODE_OF[cmd]:
            found.append("%s sent with %s" % (abi.COMMAND_NAMES[cmd], abi.CODE_NAMES[code]))
        unused = [abi.WORDS[i] for i in UNUSED_WORDS if words[i]]
        if unused:
            found.append("%s set, which no command sets: %r" % (", ".join(unused), words))
        elif cmd in _READS:
            unread = [w for i, w in enumerate(abi.WORDS[1:], 1) if words[i] and w not in _READS[cmd]]
            if unread:
                found.append("%s sent with %s set, which it does not read: %r"
                             % (abi.COMMAND_NAMES[cmd], ", ".join(unread), words))
    return found
