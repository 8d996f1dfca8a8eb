#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Command lines and standard descriptors at the edges, run as processes
under the driver model's supervisor (swadm-sim), whose request log shows
what reached the driver.

    run_edges.py --image SWADM --sim SWADM-SIM

Exit status: 0 every case passed, 1 a case failed, 77 the supervisor cannot
run here (ctest skips; with SWADM_NO_SKIP=1 that is a failure instead).
"""
import argparse
import os
import sys

from lab import commands, faults, model, results, rules, run, skip, texts

KB100 = 100 * 1024

ADD_VLAN = texts.ADD_VLAN_FAILED + b"\n"
FATAL = texts.FATAL + b"\n"
READ_FAILED = texts.READ_FAILED + b"\n"
WRITE_FAILED = texts.WRITE_FAILED + b"\n"


def count_message(argc):
    return texts.count_line(argc) + b"\n"


def case(name, args, status, stdout=b"", stderr=b"", requests=(), fds=(), fault=None, argv=True):
    """One run: args are the words after the program name (bytes); fds sets
    up stdout or stderr ("closed", "full"); a closed or full stream is not
    read; fault is a fault phrase (lab.faults). None for stdout accepts
    any one count message (the kernel decides what an empty argument vector
    becomes)."""
    return dict(name=name, args=list(args), status=status, stdout=stdout, stderr=stderr,
                requests=list(requests), fds=dict(fds),
                fault=faults.parse(fault) if fault else None, argv=argv)


CASES = [
    # Catches a fixed-size copy of a word (truncation or overflow), a
    # conversion that stops or wraps on a long run of digits or blanks.
    case("100 KB port mask saturates", [b"vlan", b"9" * KB100], 0,
         b"portmask==2147483647\n", requests=[commands.request("Set_VLAN_Port", portmask=0x7fffffff)]),
    case("100 KB of zeros, then 7", [b"vlan", b"0" * KB100 + b"7"], 0,
         b"portmask==7\n", requests=[commands.request("Set_VLAN_Port", portmask=7)]),
    case("100 KB of blanks, then -7", [b"vlan", b" \t" * (KB100 // 2) + b"-7"], 0,
         b"portmask==-7\n", requests=[commands.request("Set_VLAN_Port", portmask=0xfffffff9)]),
    case("100 KB command word that begins with vlan", [b"VLAN" + b"x" * KB100, b"3"], 0,
         b"portmask==3\n", requests=[commands.request("Set_VLAN_Port", portmask=3)]),
    case("100 KB command word matches nothing", [b"r" * KB100, b"1"], 0),
    case("100 KB after rst", [b"rst" + b"t" * KB100, b"1"], 0),
    case("100 KB operands of miiw", [b"miiw", b"0" * KB100 + b"1", b"+" + b"0" * KB100 + b"4",
                                     b"0x" + b"0" * KB100 + b"1e1"], 0,
         b"value==1e1\n", requests=[commands.request("Set_Lan_Mii", phyaddr=1, regid=4, regvalue=0x1e1)]),
    case("100 KB hex value saturates", [b"miiw", b"1", b"4", b"f" * KB100], 0,
         b"value==7fffffff\n" + WRITE_FAILED, b"", [commands.request("Set_Lan_Mii", phyaddr=1, regid=4, regvalue=0x7fffffff)],
         fault="fail EIO"),
    case("100 KB active operand", [b"active", b"igmp" * (KB100 // 4)], 0),

    # Catches case folding that strips bit 7 (0xd2 is 'R' | 0x80) or
    # follows a locale, a control byte taken for a blank or an end of word.
    case("bit 7 set on R is not rst", [b"\xd2st", b"1"], 0),
    case("bit 7 set on a is not vlan", [b"vl\xe1n", b"1"], 0),
    case("bit 7 set on I is not igmp", [b"active", b"\xc9gmp"], 0),
    case("UTF-8 dotless i is not miir", [b"m\xc4\xb1\xc4\xb1r", b"1", b"2"], 0),
    case("Kelvin sign is not k", [b"active", b"n\xe2\x84\xaa"], 0),
    case("trailing newline is not rst", [b"rst\n", b"1"], 0),
    case("leading tab is not miiw", [b"\tmiiw", b"1", b"2", b"3"], 0),
    case("control byte inside active", [b"act\x01ive", b"no"], 0),
    case("DEL is not a letter", [b"mii\x7f", b"1", b"2"], 0),
    case("bytes above 0x7f after vlan still select it", [b"vlan\xff\x80\x01", b"5"], 0,
         b"portmask==5\n", requests=[commands.request("Set_VLAN_Port", portmask=5)]),
    case("ESC before the digits of a port mask", [b"vlan", b"\x1b7"], 0,
         b"portmask==0\n", requests=[commands.request("Set_VLAN_Port", portmask=0)]),

    # Catches an off-by-one at either end of the count, a count kept
    # in a narrow type, a read of argv[0] when there is none.
    case("two words", [b"rst"], 1, count_message(2)),
    case("three words", [b"rst", b"x"], 0, requests=[commands.request("Switch_Reset")]),
    case("five words", [b"miiw", b"1", b"2", b"3"], 0, b"value==3\n",
         requests=[commands.request("Set_Lan_Mii", phyaddr=1, regid=2, regvalue=3)]),
    case("six words", [b"miiw", b"1", b"2", b"3", b"4"], 1, count_message(6)),
    case("300 words", [b"rst"] + [b"x"] * 299, 1, count_message(301)),
    case("70000 words", [b"rst"] + [b""] * 69999, 1, count_message(70001)),
    case("no argument vector", [], 1, None, argv=False),

    # Catches a write result that changes what is sent or the exit
    # status; with stdout or stderr closed, the socket taking descriptor 1
    # or 2 and the tool's lines going into it (SIGPIPE instead of status 0).
    case("vlan, stdout closed", [b"vlan", b"7"], 0,
         requests=[commands.request("Set_VLAN_Port", portmask=7)], fds={"stdout": "closed"}),
    case("vlan fails, stdout closed", [b"vlan", b"7"], 0, stderr=ADD_VLAN,
         requests=[commands.request("Set_VLAN_Port", portmask=7)], fds={"stdout": "closed"}, fault="fail EIO"),
    case("miir fails, stdout closed", [b"miir", b"1", b"2"], 0,
         requests=[commands.request("Get_Lan_Mii", phyaddr=1, regid=2)], fds={"stdout": "closed"},
         fault="fail ENODEV"),
    case("miiw, stdout closed", [b"miiw", b"1", b"4", b"1e1"], 0,
         requests=[commands.request("Set_Lan_Mii", phyaddr=1, regid=4, regvalue=0x1e1)], fds={"stdout": "closed"}),
    case("count message, stdout closed", [b"rst"], 1, fds={"stdout": "closed"}),
    case("vlan, stdout on /dev/full", [b"vlan", b"7"], 0,
         requests=[commands.request("Set_VLAN_Port", portmask=7)], fds={"stdout": "full"}),
    case("miir fails, stdout on /dev/full", [b"miir", b"1", b"2"], 0,
         requests=[commands.request("Get_Lan_Mii", phyaddr=1, regid=2)], fds={"stdout": "full"},
         fault="fail EIO"),
    case("count message, stdout on /dev/full", [b"a", b"b", b"c", b"d", b"e"], 1,
         fds={"stdout": "full"}),
    case("rst fails, stderr closed", [b"rst", b"x"], 0,
         requests=[commands.request("Switch_Reset")], fds={"stderr": "closed"}, fault="fail EIO"),
    case("vlan fails, stderr closed", [b"vlan", b"7"], 0, b"portmask==7\n",
         requests=[commands.request("Set_VLAN_Port", portmask=7)], fds={"stderr": "closed"}, fault="fail EIO"),
    case("active no fails, stderr on /dev/full", [b"active", b"no"], 0,
         requests=[commands.request("Disable_VLAN")], fds={"stderr": "full"}, fault="fail EPERM"),
    case("active igmp fails, both closed", [b"active", b"igmp"], 0,
         requests=[commands.request("Enable_IGMP_Snoop")], fds={"stdout": "closed", "stderr": "closed"},
         fault="fail EIO"),
    case("miir, both closed", [b"miir", b"1", b"2"], 0,
         requests=[commands.request("Get_Lan_Mii", phyaddr=1, regid=2)],
         fds={"stdout": "closed", "stderr": "closed"}),
    case("no socket, stderr closed", [], 2, fds={"stderr": "closed"}, fault="no-socket"),
    case("no socket, stdout closed", [b"rst", b"x"], 2, stderr=FATAL, fds={"stdout": "closed"},
         fault="no-socket"),
]


def run_case(c, sim, image):
    # The trampoline is the command that swadm-sim runs; it sets up the
    # descriptors and then becomes the image.
    tramp = [model.EXEC_WITH]
    for stream, how in c["fds"].items():
        tramp += ["--" + stream, how]
    if not c["argv"]:
        tramp.append("--no-argv")
    with model.Switch("sim", [sim], sys.executable) as switch:
        argv, env = switch.command(tramp + ["--", image, "swadm"] + c["args"], c["fault"])
        r = run.run(argv, "separate", env=env)
        got = switch.requests()
    # A stream that is closed or on /dev/full is not read.
    keys = [k for k in ("stdout", "stderr") if k not in c["fds"] and c[k] is not None]
    problems = run.compare(r, c, keys=keys)
    if c["stdout"] is None and r.streams["stdout"] not in (count_message(0), count_message(1)):
        problems.append("stdout %r, expected a count message" % r.streams["stdout"][:200])
    if got != c["requests"]:
        problems.append("requests %r, expected %r" % (got, c["requests"]))
    return problems + rules.problems(got)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--sim", required=True)
    args = ap.parse_args()
    image = os.path.abspath(args.image)

    why = model.sim_unusable(args.sim)
    if why:
        skip.skip(why)
    print("%d cases of %s" % (len(CASES), image))
    for c in CASES:
        results.check(c["name"], run_case(c, args.sim, image))
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
