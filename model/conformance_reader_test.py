#!/usr/bin/env python3
"""The strict reader of the conformance table (harness.conformance) against
the real table and against lines it must refuse."""
import sys
import unittest

from harness import conformance

TABLE = None
GOOD = "socket eth0 rw 35314 6 0 1 2 0 -> 0 0x0243\n"


class Reader(unittest.TestCase):
    # Catches the shared table drifting from what its reader accepts.
    def test_real_table_loads_with_steps_faults_and_segments(self):
        steps = conformance.load(TABLE)
        faults = [s for s in steps if isinstance(s, conformance.Fault)]
        self.assertTrue(faults)
        segs = conformance.segments(steps)
        self.assertEqual(segs[0][0], None)
        self.assertEqual([f for f, _, _ in segs[1:]], [f.phrase for f in faults])

    # Catches a step read with the wrong meaning.
    def test_fields(self):
        text = ("not-socket eth0:1 ro-ifreq 0x89f1 5 0 1 4 0x61 -> EFAULT 0x0061\n"
                "fault answer 7\nclosed - no-ifreq 35314 6 0 1 2 0 -> 7\n")
        s, f, t = conformance.parse(text)
        self.assertEqual((s.line, s.descriptor, s.name, s.memory, s.code), (1, "not-socket", b"eth0:1", "ro-ifreq", 35313))
        self.assertEqual(s.words, (5, 0, 1, 4, 0x61, 0, 0, 0, 0, 0))
        self.assertEqual((s.result, s.after, s.fails), ("EFAULT", 0x61, True))
        self.assertEqual((f.line, f.phrase, f.kind, f.value), (2, "answer 7", "answer", 7))
        self.assertEqual((t.name, t.result, t.after, t.fails), (b"", 7, None, False))

    # Catches a malformed line taken for a step (a table that cannot fail),
    # and a refusal that does not say which line.
    def test_refuses_malformed_lines(self):
        bad = [
            "socket eth0 rw 35314 6 0 1 2 -> 0 0x0243",       # a word missing
            "socket eth0 rw 35314 6 0 1 2 0 -> 0 0x0243 1",   # one too many
            "sock eth0 rw 35314 6 0 1 2 0 -> 0",              # descriptor
            "socket eth0 rx 35314 6 0 1 2 0 -> 0",            # memory
            "socket eth0123456789abc rw 35314 6 0 1 2 0 -> 0",  # 16-byte name
            "socket eth0 rw 0b101 6 0 1 2 0 -> 0",            # binary
            "socket eth0 rw 0o17 6 0 1 2 0 -> 0",             # octal
            "socket eth0 rw 017 6 0 1 2 0 -> 0",              # leading zero
            "socket eth0 rw -1 6 0 1 2 0 -> 0",               # sign
            "socket eth0 rw 1_000 6 0 1 2 0 -> 0",            # Python's digit groups
            "socket eth0 rw 0x100000000 6 0 1 2 0 -> 0",      # 33 bits
            "socket eth0 rw 35314 6 0 1 2 0 => 0",            # arrow
            "socket eth0 rw 35314 6 0 1 2 0 -> einval",       # errno spelling
            "socket eth0 rw 35314 6 0 1 2 0 -> 0x5",          # hex result
            "socket eth0 rw 35314 6 0 1 2 0 -> 2147483648",   # result too big
            "socket eth0 rw 35314 6 0 1 2 0 -> 0 0x10000",    # after > 16 bits
            "socket\teth0 rw 35314 6 0 1 2 0 -> 0",           # tab
            "socket eth0 rw 35314 6 0 1 2 0 -> 0\0",          # NUL
            "socket eth0 rw 35314 6 0 1 2 0 -> 0\r",          # CR
            "socket eth\u00e90 rw 35314 6 0 1 2 0 -> 0",      # not ASCII
            "fault fail",
            "fault fail 5",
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
    unittest.main()
