#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The table's reader and its one comparator (lab.table): the rows it must
refuse, naming them; the words, expectations and states it makes of the
rows it takes; and each kind of wrong outcome the comparator must report.
Every runner reads the table and compares through these, so a runner
holds a row to what it says."""
import dataclasses
import unittest

from lab import abi, model, results, table

# A table with a row of each section, all of them good.
GOOD = '''
[[case]]
name = "vlan 7"
args = ["vlan", "7"]
request = { code = "SIOCSVLANPORT", cmd = "Set_VLAN_Port", portmask = 7 }

[case.refused]
stdout = "portmask==7\\n"
stderr = "ERROR: trying to add VLAN \\n"
merged = "ERROR: trying to add VLAN \\nportmask==7\\n"

[[case.model]]
stdout = "portmask==7\\n"
state = { portmask = 0x7, vlan = true }

[[case.model]]
fails_with = ["EIO"]
stdout = "portmask==7\\n"
stderr = "ERROR: trying to add VLAN \\n"

[[case]]
name = "rst"
args = ["rst", "x"]

[case.any]

[[sequence]]
name = "s"

[[sequence.run]]
args = ["miir", "32", "0"]
stdout = "try to read lan mii reg fail\\nreg 32.0 ==0\\n"
requests = [{ code = "SIOCGVLANPORT", cmd = "Get_Lan_Mii", phyaddr = 32, result = "EINVAL" }]

[compare]
lines = [["miir", "1", "4"]]

[[edge_case]]
name = "e"
args = [["vl", 0xe1, "n"], "1"]
'''

# (what it catches, the edit of GOOD, what the refusal says)
REFUSED = [
    ("a misspelt key of an entry, taken as nothing",
     ("state = {", "state_afer = {"), "case 'vlan 7' model 1: unknown key 'state_afer'"),
    ("a request field no command sets, taken as zero",
     ("portmask = 7 }", "portmask = 7, tagmask = 1 }"), "case 'vlan 7' request: unknown key 'tagmask'"),
    ("a misspelt key of a board sequence",
     ('name = "s"\n', 'name = "s"\nmode = "refuse"\n'), "sequence 's': unknown key 'mode'"),
    ("a status written as text",
     ('[case.any]\n', '[case.any]\nstatus = "0"\n'), "case 'rst' any: 'status' must be an integer"),
    ("a setting of the state of the wrong type",
     ("vlan = true", "vlan = 1"), "case 'vlan 7' model 1 state: 'vlan' must be true or false"),
    ("a command line written as one string",
     ('lines = [["miir", "1", "4"]]', 'lines = ["miir 1 4"]'), "compare: 'lines 1' must be a list of words"),
    ("a row without its command line",
     ('args = ["rst", "x"]\n', ''), "case 'rst': missing 'args'"),
    ("a request without its command",
     ('cmd = "Set_VLAN_Port", ', ''), "case 'vlan 7' request: missing 'cmd'"),
    ("a fault phrase that does not parse",
     ('fails_with = ["EIO"]', 'fault = "failnext EIO"'), "unknown fault 'failnext EIO'"),
    ("an open-file limit given as the driver's fault",
     ('fails_with = ["EIO"]', 'fault = "nofile 3"'), "limits the run, not the driver"),
    ("an errno name that no model knows",
     ('fails_with = ["EIO"]', 'fails_with = ["ENOSUCH"]'), "case 'vlan 7' model 2: 'fail ENOSUCH'"),
    ("a result that is no errno name",
     ('result = "EINVAL"', 'result = "EWHAT"'), "sequence 's' run 1 requests 1: 'result' must be an errno"),
    ("a request that no run may send, blessed by the table",
     ('"Set_VLAN_Port"', '"VODX"'), "case 'vlan 7' request: no run may send it: request_cmd VODX"),
    ("a field out of the record's 32 bits",
     ("portmask = 7 }", "portmask = -1 }"), "'portmask' must be a number from 0 to 0xffffffff"),
    ("two entries for one fault, one of which goes unread",
     ('fails_with = ["EIO"]', 'fails_with = ["EIO", "EIO"]'), "case 'vlan 7': a second entry"),
    ("a row that checks nothing",
     ('args = ["rst", "x"]\n\n[case.any]\n', 'args = ["rst", "x"]\n'), "case 'rst': no expectation"),
    ("a name used twice, one row's messages taken for the other's",
     ('name = "rst"', 'name = "vlan 7"'), "case 'vlan 7': the name is used twice"),
    ("a second row for one command line",
     ('name = "rst"\nargs = ["rst", "x"]', 'name = "rst"\nargs = ["vlan", "7"]'),
     "case 'rst': the command line of case 'vlan 7' again"),
    ("a byte above 255",
     ("0xe1", "0x1e1"), "edge_case 'e' args word 1: a piece is a string, a byte (0 to 255) or a repeat"),
    ("a misspelt key of a repeat",
     ('[["vl", 0xe1, "n"], "1"]', '["vlan", { repeat = "x", time = 3 }]'),
     "edge_case 'e' args word 2: unknown key 'time'"),
    ("a misspelt section, taken as no rows",
     ("[[edge_case]]", "[[edge_cases]]"), "unknown section 'edge_cases'"),
]


def refusal(text):
    try:
        table.parse(text)
    except table.TableError as e:
        return str(e)
    return None


class Reader(unittest.TestCase):
    # Catches a reader that lets a misspelt key, a wrong type, a missing
    # field, a bad phrase or a forbidden request through, or refuses it
    # without naming the row.
    def test_refuses_each_broken_row(self):
        self.assertIsNone(refusal(GOOD))
        for what, (old, new), says in REFUSED:
            with self.subTest(what):
                self.assertIn(old, GOOD)
                self.assertIn(says, refusal(GOOD.replace(old, new, 1)) or "taken")

    # Catches a word joined, repeated or encoded otherwise than it says.
    def test_words(self):
        for args, words in [
                ('[["vlan", 0xff, 0x80, 0x01], "5"]', [b"vlan\xff\x80\x01", b"5"]),
                ('[["vl", 0xe1, "n"]]', [b"vl\xe1n"]),
                ('["rst", { repeat = "x", times = 3 }]', [b"rst", b"x", b"x", b"x"]),
                ('[[{ repeat = "ab", times = 2 }, "c"], { repeat = "", times = 2 }]', [b"ababc", b"", b""]),
                ('["m\\u0131r", "a\\tb"]', [b"m\xc4\xb1r", b"a\tb"])]:
            with self.subTest(args):
                text = GOOD.replace('args = [["vl", 0xe1, "n"], "1"]', "args = " + args)
                self.assertEqual(list(table.parse(text).edge_case[0].args), words)

    # Catches fails_with lists that are not expanded into one entry per
    # errno, an any that is not both a refused and a model entry, an absent
    # state that is not power-on, and a state rendered otherwise than the
    # state file, and a request that does not reach the model entries as
    # the models log it.
    def test_expectations(self):
        t = table.parse(GOOD)
        vlan, rst = t.case
        self.assertEqual([(e.section, str(e.fault)) for e in vlan.expectations],
                         [("refused", "None"), ("model", "None"), ("model", "fail EIO")])
        self.assertEqual([e.section for e in rst.expectations], ["refused", "model"])
        self.assertEqual(vlan.expectations[1].state, model.state_text({"portmask": 7, "vlan": True}))
        self.assertEqual(vlan.expectations[2].state, model.POWER_ON_STATE)
        self.assertEqual(vlan.expectations[1].requests,
                         ({"code": abi.CODES["SIOCSVLANPORT"], "name": "eth0",
                           "words": abi.record("Set_VLAN_Port", portmask=7)},))
        self.assertEqual(vlan.expectations[0].captures, ["separate", "merged"])

    # Catches a table of the tree that does not load, or a section read as
    # empty.
    def test_the_table_loads(self):
        t = table.load()
        for section in table.SECTIONS:
            self.assertTrue(t.expectations(section), section)
        self.assertTrue(t.sequence and t.compare.lines and t.edge_case)


VLAN_7 = {"code": abi.CODES["SIOCSVLANPORT"], "name": "eth0",
          "words": abi.record("Set_VLAN_Port", portmask=7)}
VLAN_8 = dict(VLAN_7, words=abi.record("Set_VLAN_Port", portmask=8))
STATE_7 = model.state_text({"portmask": 7, "vlan": True})
# The record of VLAN_7 as a board of the other byte order would read it.
SWAPPED = dict(VLAN_7, words=abi.record_words(abi.record_bytes(VLAN_7["words"], "little"), "big"))

# (what it catches, the expectation's capture, the run's outcome changed so,
# what the report says)
WRONG = [
    ("a wrong stdout", "separate", {"streams": {"stdout": b"portmask==8\n", "stderr": b""}}, "stdout"),
    ("a wrong stderr", "separate",
     {"streams": {"stdout": b"portmask==7\n", "stderr": b"ERROR: trying to add VLAN \n"}}, "stderr"),
    ("a stream not captured", "separate", {"streams": {"stderr": b""}}, "stdout None"),
    ("the merged streams in the wrong order", "merged",
     {"streams": {"merged": b"portmask==7\nERROR: trying to add VLAN \n"}}, "merged"),
    ("a wrong status", "separate", {"status": 1}, "status 1, expected 0"),
    ("a run killed by a signal", "separate", {"status": "signal 11"}, "status 'signal 11'"),
    ("a run that timed out", "separate", {"status": "timeout"}, "status 'timeout'"),
    ("a wrong request", "separate", {"requests": [VLAN_8]}, "requests"),
    ("a request too many", "separate", {"requests": [VLAN_7, VLAN_7]}, "requests"),
    ("no request", "separate", {"requests": []}, "requests"),
    ("requests not seen where wanted", "separate", {"requests": None}, "requests None"),
    ("a record read in the other byte order", "separate", {"requests": [SWAPPED]},
     "it is the expected record written little-endian"),
    ("a wrong state after", "separate", {"state": model.POWER_ON_STATE},
     "state after"),
    ("a state not seen where wanted", "separate", {"state": None}, "state after None"),
]


class Comparator(unittest.TestCase):
    def want(self, capture, requests=(VLAN_7,), state=STATE_7):
        """What the good table's vlan 7 expects under a capture: its model
        entry (separate) or its refused entry (merged), with requests and
        state to look at."""
        refused, entry = table.parse(GOOD).case[0].expectations[:2]
        exp = entry if capture == "separate" else refused
        return exp.outcome(capture, None if requests is None else list(requests), state)

    # Catches a comparator that passes a run differing from the row in a
    # stream, the status, a request or the state, or that fails a run that
    # gave what the row says.
    def test_reports_each_difference(self):
        for capture in ("separate", "merged"):
            self.assertEqual(table.compare(self.want(capture), self.want(capture), "big"), [])
        for what, capture, change, says in WRONG:
            with self.subTest(what):
                want = self.want(capture)
                found = table.compare(want, dataclasses.replace(want, **change), "big")
                self.assertTrue(any(says in p for p in found), found)

    # Catches a comparator that looks at what a place cannot see (the
    # requests and the state where no driver model shows them).
    def test_looks_only_where_wanted(self):
        want = self.want("separate", None, None)
        got = dataclasses.replace(want, requests=[VLAN_8], state="")
        self.assertEqual(table.compare(want, got), [])


if __name__ == "__main__":
    results.unittest_main()
