# SPDX-License-Identifier: GPL-2.0-only
"""What no run of swadm may send, whatever its command line and whatever
the driver answers. Every runner that sees requests applies these on top of
the requests its case expects.

    problems(requests) -> list of texts; requests as the models log them:
                          [{"code": int, "name": str, "words": [10 ints]}]

A run sends at most one request; to eth0; with SIOCSVLANPORT or
SIOCGVLANPORT, the second if and only if request_cmd is Get_Lan_Mii;
request_cmd one of the commands from Set_VLAN_Port to Get_Lan_Mii (never 0
or VODX); tagmask and VID always zero.
"""
from . import abi

# The rules as data, also for the C++ fuzzer (harness.c_header).
INTERFACE = "eth0"
SENT_CODES = ("SIOCSVLANPORT", "SIOCGVLANPORT")
SENT_COMMANDS = ("Set_VLAN_Port", "Enable_IGMP_Snoop", "Disable_VLAN", "Switch_Reset",
                 "Set_Lan_Mii", "Get_Lan_Mii")
UNUSED_WORDS = tuple(i for i, w in enumerate(abi.WORDS) if w == "tagmask" or w.startswith("VID"))

_SENT = {abi.COMMANDS[c] for c in SENT_COMMANDS}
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
        if cmd not in _SENT:
            found.append("request_cmd %s sent" % abi.COMMAND_NAMES.get(cmd, cmd))
        elif code in abi.CODE_NAMES and code != abi.code_for(cmd):
            found.append("%s sent with %s" % (abi.COMMAND_NAMES[cmd], abi.CODE_NAMES[code]))
        if any(words[i] for i in UNUSED_WORDS):
            found.append("tagmask or VID set: %r" % words)
    return found
