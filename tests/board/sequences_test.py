#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The reader of the board's sequences: broken sequences it must refuse,
naming the sequence, and the board's own file that it must load."""
import os
import tempfile
import unittest

from board import sequences
from lab import results

GOOD_RUN = '''
[[sequence.run]]
args = ["vlan", "7"]
stdout = "portmask==7\\n"
requests = [{ code = "SIOCSVLANPORT", cmd = "Set_VLAN_Port", portmask = 7 }]
'''

# (what it catches, sequence text, what the message must say)
BROKEN = [
    ("a misspelt run key taken as nothing",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace("stdout", "stdot"), "unknown key 'stdot'"),
    ("a misspelt sequence key taken as nothing",
     '[[sequence]]\nname = "s"\nmod = "refuse"\n' + GOOD_RUN, "unknown key 'mod'"),
    ("a code written as a number",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace('"SIOCSVLANPORT"', "35313"), "'code'"),
    ("a misspelt request field taken as zero",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace("portmask", "portmsk"), "unknown key 'portmsk'"),
    ("a command written as a number",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace('"Set_VLAN_Port"', "1"), "'cmd'"),
    ("a request that no run of the tool may send",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace('"Set_VLAN_Port"', '"VODX"'), "no run may send"),
    ("a record written as words, the old way",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace('cmd = "Set_VLAN_Port", portmask = 7',
                                                       'record = "00000001 00000007"'), "unknown key 'record'"),
    ("a wrong type for the status",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace('args =', 'status = "0"\nargs ='), "'status'"),
    ("a run without its requests",
     '[[sequence]]\nname = "s"\n[[sequence.run]]\nargs = ["rst", "x"]\n', "missing 'requests'"),
    ("a fault phrase that does not parse",
     '[[sequence]]\nname = "s"\nfault = "fail sometimes"\n' + GOOD_RUN, "sequence 's'"),
    ("a run's open-file limit given as the driver's fault",
     '[[sequence]]\nname = "s"\nfault = "nofile 3"\n' + GOOD_RUN, "nofile"),
    ("no socket given as the driver's fault, which the board's control file has not",
     '[[sequence]]\nname = "s"\nfault = "no-socket"\n' + GOOD_RUN, "no fault of the board's control file"),
    ("a made-up errno name for a request's result, shaped like one",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN.replace("portmask = 7 }", 'portmask = 7, result = "EWHAT" }'),
     "'result'"),
    ("a driver mode the board does not have",
     '[[sequence]]\nname = "s"\nmode = "absent"\n' + GOOD_RUN, "'mode'"),
    ("a name used twice",
     '[[sequence]]\nname = "s"\n' + GOOD_RUN + '[[sequence]]\nname = "s"\n' + GOOD_RUN, "used twice"),
]


class Reader(unittest.TestCase):
    def refusal(self, reader, text):
        """The message with which reader refuses a file holding text."""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            with self.assertRaises(sequences.SequenceError) as e:
                reader(path)
            return str(e.exception)

    # Catches a reader that lets a broken sequence through, or refuses it
    # without saying which sequence and why.
    def test_refuses_each_broken_sequence(self):
        for what, text, says in BROKEN:
            with self.subTest(what):
                message = self.refusal(sequences.load, text)
                self.assertIn("sequence 's'" if "twice" not in says else "'s'", message)
                self.assertIn(says, message)

    # Catches a misspelt key of the compared lines read as no lines, or a
    # line of another shape taken in.
    def test_compare_lines_keys(self):
        for text, says in (('line = [["rst", "x"]]\n', "unknown key 'line'"),
                           ('lines = [["rst", "x"]]\nextra = 1\n', "unknown key 'extra'"),
                           ('lines = ["rst x"]\n', "'lines' must be"),
                           ('lines = []\n', "'lines' must be")):
            with self.subTest(text):
                self.assertIn(says, self.refusal(sequences.load_lines, text))
        here = os.path.dirname(os.path.abspath(__file__))
        self.assertTrue(sequences.load_lines(os.path.join(here, "compare_lines.toml")))

    # Catches a board file that no longer loads, or a reader that drops runs.
    def test_loads_the_board_file(self):
        found = sequences.load(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "sequences.toml"))
        self.assertTrue(found)
        for s in found:
            self.assertTrue(s.runs, s.name)


if __name__ == "__main__":
    results.unittest_main()
