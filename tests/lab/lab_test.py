#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Tests of the lab package: its readers refuse what they must, its
capture modes keep the streams apart or together as named, and every runner
that reads the end-to-end table fails on a planted fault, naming the row.
"""
import ast
import os
import subprocess
import sys
import tempfile
import unittest

import dataclasses

from lab import abi, c_header, commands, faults, model, results, rules, run, state, table, texts

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PLANTED = os.path.join(HERE, "planted")
ENV = dict(os.environ, PYTHONPATH=ROOT)

# Planted table faults: file, the row it is in, what the message says.
PLANTS = [
    ("misspelt_key.toml", "vlan 31 with a misspelt key", "unknown key 'state_afer'"),
    ("unknown_request_key.toml", "rst with a tagmask", "unknown key 'tagmask'"),
    ("wrong_type.toml", "no arguments, status as text", "'status' must be an integer"),
    ("code_as_number.toml", "miir with a numeric code", "'code' must be a request code name"),
    ("missing_args.toml", "a row without args", "missing 'args'"),
    ("missing_cmd.toml", "vlan 7 without cmd", "missing 'cmd'"),
    ("no_expectation.toml", "rst that checks nothing", "no expectation"),
    ("bad_fault.toml", "rst under an old fault spelling", "unknown fault 'failnext EIO'"),
    ("bad_errno.toml", "active no with a made-up errno", "'ENOSUCH' is no errno name"),
    ("text_typo.toml", "vlan 7 with a text typo", "none of swadm's texts"),
    ("negative_mask.toml", "vlan -1 with a negative mask", "'portmask' must be a number from 0"),
    ("twice.toml", "miir 1 2 expected twice", "a second entry"),
    ("forbidden_request.toml", "VODX expected", "request_cmd VODX"),
    ("mode_key_in_none.toml", "rst none with a fault", "unknown key 'fault'"),
    ("nofile.toml", "rst with three descriptors", "limits the run, not the driver"),
    ("same_line.toml", "rst x again", "one row per command line"),
]

# Every runner that reads the end-to-end table, as argv taking the table's
# path last; each must refuse a broken table before it looks for its via.
RUNNERS = [
    ("run_table.py", [os.path.join(ROOT, "tests", "e2e", "run_table.py"), "--via", "netns",
                      "--image", "/nonexistent/swadm", "--cases"]),
    ("seed_corpus.py", [os.path.join(ROOT, "fuzz", "seed_corpus.py"), "OUTDIR", "--cases"]),
    ("checks_e2e.py", [os.path.join(ROOT, "tests", "board", "checks_e2e.py"), "--kernel", "/nonexistent",
                       "--gen-init-cpio", "/nonexistent", "--init", "/nonexistent", "--shape", "mips",
                       "--kernel-source", "/nonexistent", "--image", "/nonexistent/swadm",
                       "--sequences", os.path.join(ROOT, "tests", "board", "sequences.toml"), "--cases"]),
]


class PlantedTable(unittest.TestCase):
    # Catches a table reader that lets a misspelt key, a wrong type, a
    # missing field or a bad phrase through, or fails without the row's name.
    def test_loader_refuses_each_plant(self):
        for name, row, says in PLANTS:
            with self.subTest(name):
                with self.assertRaises(table.TableError) as e:
                    table.load(os.path.join(PLANTED, name))
                self.assertIn("case %r" % row, str(e.exception))
                self.assertIn(says, str(e.exception))

    # Catches a planted file that no entry above checks.
    def test_every_plant_is_listed(self):
        self.assertEqual(sorted(f for f in os.listdir(PLANTED) if f.endswith(".toml")),
                         sorted(p[0] for p in PLANTS))

    # Catches a runner that reads the table its own way (loosely), or looks
    # for its via first and skips past a broken table.
    def test_every_runner_fails_on_each_plant(self):
        with tempfile.TemporaryDirectory() as out:
            for runner, argv in RUNNERS:
                for name, row, _ in PLANTS:
                    with self.subTest(runner=runner, plant=name):
                        cmd = [sys.executable] + [out if a == "OUTDIR" else a for a in argv]
                        p = subprocess.run(cmd + [os.path.join(PLANTED, name)], capture_output=True,
                                           env=dict(ENV, SWADM_NO_SKIP="0"), timeout=60)
                        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                        self.assertIn(row, (p.stdout + p.stderr).decode())

    # Catches a table whose rows do not load, or a request that does not
    # reach the expectations as the models log it.
    def test_the_table_loads(self):
        cases = table.load()
        rows = {c.name: c for c in cases}
        self.assertTrue(table.expectations(cases, "none"))
        self.assertTrue(table.expectations(cases, "model"))
        for case in cases:
            for exp in case.expectations:
                no_socket = exp.fault is not None and exp.fault.kind == "no-socket"
                if exp.mode == "model":
                    self.assertEqual(exp.requests, [] if no_socket or not case.request else [case.request])
        self.assertIn("vlan -1", rows)
        self.assertEqual(rows["vlan -1"].request["words"][abi.WORDS.index("portmask")], 0xffffffff)

    # Catches fails_with lists that are not expanded into one entry per
    # errno, an absent state that is not power-on, and a state table
    # rendered differently from the state file.
    def test_expansion(self):
        cases = table.parse('''
            [[case]]
            name = "r"
            args = ["rst", "x"]
            request = { code = "SIOCSVLANPORT", cmd = "Switch_Reset" }
            [[case.model]]
            fails_with = ["EIO", "EBUSY"]
            stderr = "ERROR: trying to add VLAN \\n"
            [[case.model]]
            before = [["miiw", "1", "4", "61"]]
            state = { portmask = 0x1f, igmp = true, mii = [[1, 4, 0x61]] }
        ''')
        exps = cases[0].expectations
        self.assertEqual([str(e.fault) for e in exps], ["fail EIO", "fail EBUSY", "None"])
        self.assertEqual(exps[0].state, model.POWER_ON_STATE)
        self.assertEqual(exps[2].state, model.state_text({"portmask": 0x1f, "igmp": True,
                                                          "mii": [[1, 4, 0x61]]}))


class Header(unittest.TestCase):
    def assert_refused(self, header, edits):
        """Each (old, new, reader, words) edit of the header, alone, makes
        the reader raise a HeaderError that says the words."""
        with open(header, encoding="ascii") as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as d:
            for old, new, read, says in edits:
                with self.subTest(new):
                    self.assertIn(old, text)
                    path = os.path.join(d, os.path.basename(header))
                    with open(path, "w", encoding="ascii") as f:
                        f.write(text.replace(old, new))
                    with self.assertRaises(abi.HeaderError) as e:
                        read(path)
                    self.assertIn(says, str(e.exception))

    # Catches a header reader that guesses: an offset that disagrees with
    # the header's own assertion, a command without its value, a field of
    # another width, each must stop it.
    def test_refuses_a_header_it_cannot_read(self):
        self.assert_refused(abi.HEADER, [
            ("SIOCDEVPRIVATE + 1", "SIOCDEVPRIVATE + 5", abi._read, "asserts"),
            ("Get_Lan_Mii = 6,", "Get_Lan_Mii,", abi._read, "no explicit value"),
            ("__u32 tagmask;", "__u16 tagmask;", abi._read, "not a __u32"),
        ])

    # Catches a setting of the switch that the list in the core does not
    # declare (it would be left out of the state's text and comparison), and
    # a row of the settings or the faults the reader would have to guess at.
    def test_refuses_a_core_it_cannot_read(self):
        mii = "\t__u16 mii[IP175C_MII_ADDRESSES][IP175C_MII_REGISTERS];\n"
        row = 'X(igmp_snooping, "igmp", ON_OFF, false)'
        fault = 'X(answer, "answer", RESULT, EVERY, BOARD, FAST,'
        self.assert_refused(state.CORE, [
            (mii, mii + "\tbool planted;\n", state._read, "holds more"),
            (row, 'X(igmp_snooping, "igmp", ON_OFF3, false)', state._read, "unknown"),
            (row, 'X(igmp_snooping, igmp, ON_OFF, false)', state._read, "not X(member"),
            (fault, 'X(answer, "answer", RESULT, EVERY, BOARDS, FAST,', faults._read, "unknown"),
            (fault, 'X(answer, "answer", RESULT, ALWAYS, BOARD, FAST,', faults._read, "unknown"),
            (fault, 'X(answer, "answer", RESULT, EVERY, BOARD,', faults._read, "not X(id"),
        ])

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
    # and the copies held to the table stay as they were.
    def test_every_command_of_the_header_is_a_row_or_unsent(self):
        self.assertEqual(commands.header_problems(), [])
        added = dict(abi.COMMANDS, Planted_Command=max(abi.COMMANDS.values()) + 1)
        self.assertIn("Planted_Command is in", " ".join(commands.header_problems(added)))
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
        ok = abi.request("Set_VLAN_Port", portmask=7)
        wrong_code = dict(ok, code=abi.CODES["SIOCGVLANPORT"])
        cases = [
            ([], None), ([ok], None), ([abi.request("Get_Lan_Mii", phyaddr=1)], None),
            ([ok, ok], "2 requests"),
            ([dict(ok, code=abi.CODES["SIOCLAST"])], "SIOCLAST"),
            ([wrong_code], "Set_VLAN_Port sent with SIOCGVLANPORT"),
            ([abi.request("VODX")], "VODX"), ([dict(ok, words=[0] * 10)], "request_cmd 0"),
            ([abi.request("Set_VLAN_Port", tagmask=1)], "tagmask set"),
            ([abi.request("Set_VLAN_Port", VID3=1)], "VID[3] set"),
            ([abi.request("Switch_Reset", portmask=1)], "Switch_Reset sent with portmask set"),
            ([abi.request("Get_Lan_Mii", phyaddr=1, regvalue=5)], "regvalue set, which it does not read"),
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
        self.assertEqual(run.run(sh, "one-file").streams, {"one_file": b"o\ne\n"})
        r = run.run(sh, "terminal")
        self.assertEqual((r.status, r.streams), (3, {"terminal": b"o\ne\n"}))
        self.assertEqual(run.run(["/bin/sh", "-c", "kill -9 $$"]).status, "signal 9")
        self.assertEqual(run.run(["/bin/sh", "-c", "ulimit -n"], nofile=7).streams["stdout"], b"7\n")
        self.assertRaises(ValueError, run.run, sh, "merged")

    # Catches a comparison that passes on a difference in one capture only.
    def test_check(self):
        sh = ["/bin/sh", "-c", "printf 'o\\n'; printf 'e\\n' >&2"]
        self.assertEqual(run.check(sh, {"status": 0, "stdout": "o\n", "stderr": "e\n",
                                        "one_file": "o\ne\n"}), [])
        found = run.check(sh, {"status": 0, "stdout": "o\n", "stderr": "e\n", "one_file": "e\no\n"})
        self.assertEqual(len(found), 1)
        self.assertIn("one_file", found[0])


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
