#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The strict reader of the conformance table (lab.conformance) against
the real table and against lines it must refuse."""
import sys
import unittest

from lab import abi, conformance, results

TABLE = None
GOOD = "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0 0x0243\n"


class Reader(unittest.TestCase):
    # Catches the shared table drifting from what its reader accepts.
    def test_real_table_loads_with_steps_faults_and_segments(self):
        steps = conformance.load(TABLE)
        faults = [s for s in steps if isinstance(s, conformance.Fault)]
        self.assertTrue(faults)
        segs = conformance.segments(steps)
        self.assertEqual(segs[0][0], None)
        self.assertEqual([f for f, _, _ in segs[1:]], [f.phrase for f in faults])

    # Catches a step read with the wrong meaning, a name read as another
    # value, and a code or command with no name refused.
    def test_fields(self):
        text = ("not-socket eth0:1 ro-ifreq SIOCSVLANPORT Set_Lan_Mii 0 1 4 0x61 -> EFAULT 0x0061\n"
                "fault answer 7\nclosed - no-ifreq SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 7\n"
                "socket eth0 rw SIOCDEVPRIVATE 0 0 0 0 0 -> EOPNOTSUPP\n"
                "socket eth0 rw 0x89ff 0xffffffff 0 0 0 0 -> EOPNOTSUPP\n"
                "fault fail 530\nsocket eth0 rw SIOCSVLANPORT Disable_VLAN 0 0 0 0 -> -530\n")
        s, f, t, base, unnamed, f530, s530 = conformance.parse(text)
        self.assertEqual((s.line, s.descriptor, s.name, s.memory, s.code),
                         (1, "not-socket", b"eth0:1", "ro-ifreq", abi.CODES["SIOCSVLANPORT"]))
        self.assertEqual(s.words, (abi.COMMANDS["Set_Lan_Mii"], 0, 1, 4, 0x61, 0, 0, 0, 0, 0))
        self.assertEqual((s.result, s.after, s.fails), ("EFAULT", 0x61, True))
        self.assertEqual((f.line, f.phrase, f.kind, f.value), (2, "answer 7", "answer", 7))
        self.assertEqual((t.name, t.code, t.words[0], t.result, t.after, t.fails),
                         (b"", abi.CODES["SIOCGVLANPORT"], abi.COMMANDS["Get_Lan_Mii"], 7, None, False))
        self.assertEqual((base.code, base.words[0]), (abi.SIOCDEVPRIVATE, 0))
        self.assertEqual((unnamed.code, unnamed.words[0]), (0x89ff, 0xffffffff))
        self.assertEqual((f530.phrase, f530.kind, f530.value), ("fail 530", "fail", 530))
        self.assertEqual((s530.result, s530.fails, s530.errno({})), (-530, True, 530))
        self.assertEqual(s.errno({"EFAULT": 14}), 14)

    # Catches a malformed line taken for a step (a table that cannot fail),
    # a named value written as a number (a second copy of the header), and a
    # refusal that does not say which line.
    def test_refuses_malformed_lines(self):
        bad = [
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 -> 0 0x0243",       # a word missing
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0 0x0243 1",   # one too many
            "sock eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0",              # descriptor
            "socket eth0 rx SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0",            # memory
            "socket eth0123456789abc rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0",  # 16-byte name
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0b101 1 2 0 -> 0",        # binary
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0o17 1 2 0 -> 0",         # octal
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 017 1 2 0 -> 0",          # leading zero
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii -1 1 2 0 -> 0",           # sign
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 1_000 1 2 0 -> 0",        # Python's digit groups
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0x100000000 1 2 0 -> 0",  # 33 bits
            "socket eth0 rw 0b101 Get_Lan_Mii 0 1 2 0 -> 0",                    # binary code
            "socket eth0 rw SIOCGVLANPORT 0o17 0 1 2 0 -> 0",                   # octal command
            "socket eth0 rw SIOCGVLANPORTX Get_Lan_Mii 0 1 2 0 -> 0",           # no such code
            "socket eth0 rw siocgvlanport Get_Lan_Mii 0 1 2 0 -> 0",            # name's case
            "socket eth0 rw SIOCGVLANPORT Get_LAN_Mii 0 1 2 0 -> 0",            # no such command
            "socket eth0 rw Get_Lan_Mii SIOCGVLANPORT 0 1 2 0 -> 0",            # columns swapped
            "socket eth0 rw %d Get_Lan_Mii 0 1 2 0 -> 0" % abi.CODES["SIOCGVLANPORT"],  # named code as a number
            "socket eth0 rw %#x Get_Lan_Mii 0 1 2 0 -> 0" % abi.SIOCDEVPRIVATE,        # the kernel's, likewise
            "socket eth0 rw SIOCGVLANPORT %d 0 1 2 0 -> 0" % abi.COMMANDS["Get_Lan_Mii"],  # named command as a number
            "socket eth0 rw SIOCSVLANPORT %#x 0 1 2 0 -> 0" % abi.COMMANDS["VODX"],        # likewise, in hex
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 => 0",            # arrow
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> einval",       # errno spelling
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0x5",          # hex result
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 2147483648",   # result too big
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0 0x10000",    # after > 16 bits
            "socket\teth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0",           # tab
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0\0",          # NUL
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0\r",          # CR
            "socket eth\u00e90 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> 0",      # not ASCII
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> EWHAT",        # no such errno
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> ENOTRECOVERABLE",  # not in the list
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> -5",           # EIO as a number
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> -515",         # the kernel's own
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> -1134",        # above the highest
            "socket eth0 rw SIOCGVLANPORT Get_Lan_Mii 0 1 2 0 -> -0",
            "fault fail",
            "fault fail 5",
            "fault fail EWHAT",
            "fault fail 515",
            "fault fail 1134",
            "fault nofile 3",
            "fault no-socket",
            "fault answer -1",
            "fault answer 1 2",
            "faults fail EIO",
        ]
        for line in bad:
            with self.subTest(line=line):
                with self.assertRaises(conformance.ConformanceError) as e:
                    conformance.parse(GOOD + "# comment\n" + line + "\n", "t")
                self.assertTrue(str(e.exception).startswith("t:3: "), str(e.exception))

    # Catches an empty table passing as a table that agrees.
    def test_refuses_a_table_without_steps(self):
        with self.assertRaises(conformance.ConformanceError):
            conformance.parse("# nothing\n\n", "t")


if __name__ == "__main__":
    TABLE = sys.argv.pop(1)  # the table, then unittest's own arguments
    results.unittest_main()
