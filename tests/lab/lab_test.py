#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Tests of the lab package: its readers refuse what they must, the
headers' facts come from the compiler and nothing of them is left out, and
its capture modes keep the streams apart or together as named. The table's
reader and comparator have tests of their own (table_test.py).
"""
import ast
import errno
import os
import subprocess
import sys
import tempfile
import unittest

import dataclasses

from board import protocol
from lab import abi, c_header, commands, errnos, facts, faults, results, rules, run, state, texts

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
ENV = dict(os.environ, PYTHONPATH=ROOT)


# Header edits that lab/facts.c must refuse to compile, each alone: (the
# header, the text replaced, its replacement, what the compiler says).
MII = "\t__u16 mii[IP175C_MII_ADDRESSES][IP175C_MII_REGISTERS];\n"
EDITS = [
    ("include/ip175c_ioctl.h", "VODX = 7", "VODX = 7,\n\tAdded_Command = 8", ("Added_Command",)),
    ("include/ip175c_ioctl.h", "SIOCLAST = SIOCDEVPRIVATE + 3",
     "SIOCADDED = SIOCDEVPRIVATE + 3,\n\tSIOCLAST = SIOCDEVPRIVATE + 4", ("SIOCLAST is not the code after",)),
    ("include/ip175c_ioctl.h", "__u32 VID[4];", "__u32 VID[4];\n\t__u32 added;",
     ("a field the header has is missing",)),
    ("include/ip175c_ioctl.h", "__u32 tagmask;", "__u64 tagmask;", ("tagmask does not follow",)),
    ("include/ip175c_ioctl.h", "__u32 VID[4];", "__u64 VID[2];", ("VID is neither a __u32",)),
    ("model/switch_core.h", MII, MII + "\tbool added;\n", ("outside IP175C_STATE_FIELDS before portmask",)),
    # In the padding at the struct's end: its size and the listed offsets stay.
    ("model/switch_core.h", "#undef IP175C_MEMBER\n};", "#undef IP175C_MEMBER\n\tbool added;\n};",
     ("initializer", "added")),
]


class Facts(unittest.TestCase):
    # Catches a fact of the headers that lab/facts.c leaves out and still
    # prints the rest: a command, a request code, a record field added or
    # widened, a member of the switch added outside its list.
    def test_a_fact_left_out_does_not_compile(self):
        with tempfile.TemporaryDirectory() as d:
            for header, old, new, says in EDITS:
                with self.subTest(new):
                    with open(os.path.join(ROOT, header), encoding="ascii") as f:
                        text = f.read()
                    self.assertIn(old, text)
                    with open(os.path.join(d, os.path.basename(header)), "w", encoding="ascii") as f:
                        f.write(text.replace(old, new))
                    with self.assertRaises(facts.FactsError) as e:
                        facts.build(first=[d])
                    for words in says:
                        self.assertIn(words, str(e.exception))
                    os.remove(os.path.join(d, os.path.basename(header)))

    # Catches facts lost or bent on their way from the compiler, and a build
    # tree's facts (SWADM_FACTS) that differ from those made outside ctest.
    def test_the_facts_read_back(self):
        self.assertEqual((abi.SIOCDEVPRIVATE, abi.CODES["SIOCSVLANPORT"], abi.CODES["SIOCGVLANPORT"],
                          abi.CODES["SIOCLAST"]), (0x89F0, 0x89F1, 0x89F2, 0x89F3))
        self.assertEqual((abi.COMMANDS["Set_VLAN_Port"], abi.COMMANDS["Get_Lan_Mii"], abi.COMMANDS["VODX"]),
                         (1, 6, 7))
        self.assertEqual(abi.WORDS, ("request_cmd", "portmask", "phyaddr", "regid", "regvalue", "tagmask",
                                     "VID[0]", "VID[1]", "VID[2]", "VID[3]"))
        self.assertEqual(state.POWER_ON, "portmask 0x00000000\nvlan off\nigmp off\n")
        self.assertEqual(state.text({"portmask": 7, "vlan": True, "mii": [[1, 4, 0x61]]}),
                         "portmask 0x00000007\nvlan on\nigmp off\nmii 1 4 0x0061\n")
        self.assertEqual({n: errnos.host_number(n) for n in errnos.NAMES},
                         {n: getattr(errno, n) for n in errnos.NAMES})
        self.assertEqual((faults.KINDS["fail"].operand_kind, faults.KINDS["fail"].reach), ("ERRNO", "BOARD"))
        self.assertEqual((protocol.MARK, protocol.STEP.stall_log, protocol.RAW_MEMORY.no_ifreq,
                          protocol.check(b"0 boot -")), (b"SWB1", "stall-log", "no-ifreq", b"d154804e"))
        self.assertEqual(facts.parse(facts.build(), "lab/facts.c"), facts.load())

    # Catches a system header's macros read without their aliases, or read
    # wrong: the host's <errno.h> against Python's errno.
    def test_defines(self):
        numbers = facts.defines("cc", "errno.h")
        for name in errnos.NAMES + ("ENOTSUP", "EWOULDBLOCK"):
            with self.subTest(name):
                self.assertEqual(numbers[name], getattr(errno, name))

    # Catches a facts file that cannot be read taken for no facts, and a
    # compiler that cannot run or facts printed twice taken quietly.
    def test_errors_say_why(self):
        p = subprocess.run([sys.executable, "-c", "import lab.abi"], capture_output=True, timeout=30,
                           env=dict(ENV, SWADM_FACTS="/nonexistent/facts.json"))
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"SWADM_FACTS=/nonexistent/facts.json", p.stderr)
        with self.assertRaisesRegex(facts.FactsError, "cannot run /nonexistent/cc"):
            facts.build(cc="/nonexistent/cc")
        with self.assertRaisesRegex(facts.FactsError, "printed EIO twice"):
            facts.parse('{"errnos": {"EIO": 5, "EIO": 5}}', "a doubled fact")

    # Catches a record built with words out of the header's order.
    def test_record_follows_the_header(self):
        words = abi.record("Set_Lan_Mii", phyaddr=1, regid=4, regvalue=0x1e1)
        self.assertEqual(words[abi.WORDS.index("request_cmd")], abi.COMMANDS["Set_Lan_Mii"])
        self.assertEqual(words[abi.WORDS.index("regvalue")], 0x1e1)
        self.assertEqual(len(words), 10)
        with self.assertRaises(KeyError):
            abi.record("Set_VLAN_Port", portmsk=1)


class Faults(unittest.TestCase):
    # Catches a phrase that is read as another fault, or old spellings and
    # typos taken for faults.
    def test_phrases(self):
        good = [
            ("no-socket", ["--no-socket"], {"SWADM_MODEL_FAULT": "no-socket"}),
            ("fail EIO", ["--fail", "EIO"], {"SWADM_MODEL_FAULT": "fail EIO"}),
            ("fail 122", ["--fail", "122"], {"SWADM_MODEL_FAULT": "fail 122"}),
            ("fail ENOBUFS", ["--fail", "ENOBUFS"], {"SWADM_MODEL_FAULT": "fail ENOBUFS"}),
            ("fail 511", ["--fail", "511"], {"SWADM_MODEL_FAULT": "fail 511"}),
            ("fail 530", ["--fail", "530"], {"SWADM_MODEL_FAULT": "fail 530"}),
            ("fail 1133", ["--fail", "1133"], {"SWADM_MODEL_FAULT": "fail 1133"}),
            ("answer 0", ["--answer", "0"], {"SWADM_MODEL_FAULT": "answer 0"}),
            ("answer 2147483647", ["--answer", "2147483647"], {"SWADM_MODEL_FAULT": "answer 2147483647"}),
            ("fail EIO@3", ["--fail", "EIO@3"], {"SWADM_MODEL_FAULT": "fail EIO@3"}),
            ("answer 7@all", ["--answer", "7@all"], {"SWADM_MODEL_FAULT": "answer 7@all"}),
        ]
        for phrase, options, env in good:
            with self.subTest(phrase):
                f = faults.parse(phrase)
                self.assertEqual(str(f), phrase)
                self.assertEqual(f.sim_options(), options)
                self.assertEqual(f.inproc_env(), env)
        for phrase in ["", "socket-fails", "failnext 5", "fail", "fail eio", "fail ENOSUCH", "fail 0",
                       "fail -5", "answer -1", "answer 2147483648", "answer 0x10", "result 3",
                       "no-socket 1", "fail EIO EIO", "nofile", "nofile 3", "fail  EIO", "fail EIO ",
                       "fail EWHAT", "fail ENOTRECOVERABLE", "fail 512", "fail 515", "fail 529",
                       "fail 1134", "fail 4095", "fail EIO@0", "fail EIO@03", "fail EIO@x", "fail EIO@",
                       "fail @3", "answer 7@-1", "no-socket@1", "fail EIO@4294967295"]:
            with self.subTest(phrase):
                self.assertRaises(faults.FaultError, faults.parse, phrase)

    # Catches a fault row with a property this module does not know, or a
    # word given twice, taken for some kind of fault.
    def test_refuses_rows_it_cannot_read(self):
        row = {"id": "answer", "word": "answer", "operand": "RESULT", "when": "EVERY", "reach": "BOARD",
               "speed": "FAST", "what": "successful requests return N"}
        for rows in ([dict(row, reach="BOARDS")], [dict(row, operand="NUMBER")], [dict(row, speed="QUICK")],
                     [dict(row, when="ALWAYS")], [row, row], [dict(row, word="Answer")]):
            with self.subTest(rows=rows):
                self.assertRaises(facts.FactsError, faults._kinds, rows)
        self.assertEqual(faults._kinds([row])["answer"].operand, "N")

    # Catches the board being told an errno by the host's number, or a
    # fault (or a form of one) its control file does not take.
    def test_board_control(self):
        self.assertEqual(faults.parse("fail EOPNOTSUPP").board_control({"EOPNOTSUPP": 122}), "fail 122")
        self.assertEqual(faults.parse("fail 530").board_control({}), "fail 530")
        self.assertEqual(faults.parse("answer 7").board_control({}), "answer 7")
        self.assertRaises(faults.FaultError, faults.parse("no-socket").board_control, {})
        self.assertRaises(faults.FaultError, faults.parse("fail EIO@2").board_control, {"EIO": 5})


class Commands(unittest.TestCase):
    # Catches a command row the tool's front end could not have: a command
    # or code the header lacks, a prefix match of another length, an echo
    # before the request of a field not yet known, a second row for one
    # command line, each refused when the table is read.
    def test_refuses_rows_it_cannot_hold(self):
        vlan = commands.by_cmd("Set_VLAN_Port")
        cases = [
            (dataclasses.replace(vlan, cmd="Set_VLAN_Tag"), "not in"),
            (dataclasses.replace(vlan, code="SIOCSVLAN"), "not in"),
            (dataclasses.replace(vlan, word=b"vla"), "four bytes"),
            (dataclasses.replace(vlan, reads=(("portmask", "octal"),)), "reads"),
            (dataclasses.replace(vlan, echo=commands.Echo(b"portmask==%d", ("regvalue",), "before")),
             "only fields it reads"),
            (dataclasses.replace(vlan, echo=commands.Echo(b"portmask==%d %d", ("portmask",), "before")),
             "does not show its fields"),
            (dataclasses.replace(vlan, operand_names=()), "operand name"),
            (dataclasses.replace(vlan, cmd="Switch_Reset"), "second row"),
        ]
        rows = [r for r in commands.ROWS if r is not vlan]
        for row, says in cases:
            with self.subTest(row=row):
                with self.assertRaises(commands.TableError) as e:
                    commands._validate(rows + [row])
                self.assertIn(says, str(e.exception))
        commands._validate(rows + [vlan])

    # Catches a command added to the header and not to the command table:
    # every test then passes over it (nothing runs it, nothing forbids it),
    # and the documents held to the table stay as they were.
    def test_every_command_of_the_header_is_a_row_or_unsent(self):
        self.assertEqual(commands.header_problems(), [])
        added = dict(abi.COMMANDS, Added_Command=max(abi.COMMANDS.values()) + 1)
        self.assertIn("Added_Command is in", " ".join(commands.header_problems(added)))
        gone = {k: v for k, v in abi.COMMANDS.items() if k != "VODX"}
        self.assertIn("UNSENT names VODX", " ".join(commands.header_problems(gone)))

    # Catches a derived pattern that is looser or stricter than the printf
    # format it comes from.
    def test_patterns_from_formats(self):
        regex, int32_groups = texts.pattern(b"reg %d.%d ==%x")
        self.assertEqual(int32_groups, (1, 2))
        self.assertTrue(regex.fullmatch(b"reg -1.4 ==1e1"))
        for line in (b"reg 1x4 ==1e1", b"reg 1.4 ==1E1", b"reg 1.4==1e1", b"reg 01.4 ==1"):
            with self.subTest(line):
                self.assertIsNone(regex.fullmatch(line))


class Texts(unittest.TestCase):
    # Catches a line check that takes a number out of the tool's range or
    # format (leading zeros, upper-case hex, 33 bits) for one of its lines.
    def test_lines(self):
        cases = [
            (b"portmask==-2147483648", True), (b"portmask==2147483648", False),
            (b"portmask==07", False), (b"reg -1.2147483647 ==0", True), (b"reg 1.2 ==0243", False),
            (b"reg 1.2 ==FFFF", False), (b"value==ffffffff", True), (b"value==100000000", False),
            (b"Expecting argc to be 3-5, inclusive. Was: 2", False), (texts.count_line(70001), True),
            (texts.READ_FAILED, True), (texts.ADD_VLAN_FAILED, False),
        ]
        for line, ok in cases:
            with self.subTest(line):
                self.assertEqual(texts.stdout_line_ok(line), ok)
        self.assertTrue(texts.stderr_line_ok(texts.ADD_VLAN_FAILED))
        self.assertFalse(texts.stderr_line_ok(texts.ADD_VLAN_FAILED.rstrip()))

    # Catches formats that differ from printf's %d of an int32 and %x.
    def test_formats(self):
        self.assertEqual(texts.portmask_line(0xffffffff), b"portmask==-1")
        self.assertEqual(texts.register_line(0xffffffff, 4, 0x1e1), b"reg -1.4 ==1e1")
        self.assertEqual(texts.value_line(0x7fffffff), b"value==7fffffff")


class CHeader(unittest.TestCase):
    # Catches a text changed on its way into the fuzzer's header: an escape
    # lost (a quote, a backslash, a trigraph's '?') or a byte written as
    # another.
    def test_strings_read_back_as_the_same_bytes(self):
        for data in texts.MESSAGES + (bytes(range(256)), b'"\\??=', b"%lx\n"):
            with self.subTest(data=data):
                self.assertEqual(ast.literal_eval("b" + c_header.c_string(data)), data)


class Rules(unittest.TestCase):
    # Catches a rule that lets a forbidden request through, or refuses one
    # the tool sends.
    def test_requests(self):
        ok = commands.request("Set_VLAN_Port", portmask=7)
        wrong_code = dict(ok, code=abi.CODES["SIOCGVLANPORT"])
        cases = [
            ([], None), ([ok], None), ([commands.request("Get_Lan_Mii", phyaddr=1)], None),
            ([ok, ok], "2 requests"),
            ([dict(ok, code=abi.CODES["SIOCLAST"])], "SIOCLAST"),
            ([wrong_code], "Set_VLAN_Port sent with SIOCGVLANPORT"),
            ([commands.request("VODX")], "VODX"), ([dict(ok, words=[0] * 10)], "request_cmd 0"),
            ([commands.request("Set_VLAN_Port", tagmask=1)], "tagmask set"),
            ([commands.request("Set_VLAN_Port", VID3=1)], "VID[3] set"),
            ([commands.request("Switch_Reset", portmask=1)], "Switch_Reset sent with portmask set"),
            ([commands.request("Get_Lan_Mii", phyaddr=1, regvalue=5)], "regvalue set, which it does not read"),
            ([dict(ok, name="eth1")], "not eth0"), ([dict(ok, words=None)], "unreadable"),
        ]
        for requests, says in cases:
            with self.subTest(requests=requests):
                found = rules.problems(requests)
                if says is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(says in p for p in found), found)


class Capture(unittest.TestCase):
    # Catches capture modes that mix up or reorder the streams, a terminal
    # that turns \n into \r\n, a lost signal, and an open-file limit not set.
    def test_modes(self):
        sh = ["/bin/sh", "-c", "printf 'o\\n'; printf 'e\\n' >&2; exit 3"]
        self.assertEqual(run.run(sh, "separate").streams, {"stdout": b"o\n", "stderr": b"e\n"})
        self.assertEqual(run.run(sh, "merged").streams, {"merged": b"o\ne\n"})
        r = run.run(sh, "terminal")
        self.assertEqual((r.status, r.streams), (3, {"terminal": b"o\ne\n"}))
        self.assertEqual(run.run(["/bin/sh", "-c", "kill -9 $$"]).status, "signal 9")
        self.assertEqual(run.run(["/bin/sh", "-c", "ulimit -n"], nofile=7).streams["stdout"], b"7\n")
        self.assertRaises(ValueError, run.run, sh, "combined")


class Skip(unittest.TestCase):
    # Catches a skip that passes in CI, or one that does not say why.
    def test_status(self):
        for ci, status in (("0", 77), ("1", 1)):
            with self.subTest(ci=ci):
                p = subprocess.run([sys.executable, "-c", "from lab import skip; skip.skip('no thing')"],
                                   capture_output=True, env=dict(ENV, SWADM_NO_SKIP=ci), timeout=30)
                self.assertEqual(p.returncode, status)
                self.assertIn(b"SKIP: no thing", p.stdout)


if __name__ == "__main__":
    results.unittest_main()
