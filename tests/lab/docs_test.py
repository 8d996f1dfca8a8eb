#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The documents held to the command table: what people read of it and
what cannot be generated (the README's command list and table, swadm(8)'s
synopsis, commands and diagnostics), each held to lab.commands, so that
none goes stale when a command is added or changed; and the end-to-end
table, which must run every command. Likewise
the faults (lab.faults: a row in the documents' option table, an entry of
the end-to-end table under each), the examples of the state's text
(lab.state: every setting, in order), and swadm-sim(1)'s lists of faults,
settings and commands.
"""
import glob
import os
import re
import unittest

from lab import abi, commands, faults, results, state, table

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


def name_of(row):
    """The command as the documents name it: "miir", "active igmp"."""
    return row.word.decode() + (" " + row.operand.decode() if row.operand else "")


def readme_usage(row):
    """The command line as the README's list writes it: "miiw PHY REG VALUE"."""
    words = commands.usage(row).split()
    return " ".join(words[:1 + bool(row.operand)] + [w.upper() for w in words[1 + bool(row.operand):]])


def readme_row(row):
    """The row of the README's command table, as the command table has it."""
    match = {"first4": "first four letters", "whole": "whole words" if row.operand else "whole word"}
    echo = "nothing" if row.echo is None else "`%s`%s" % (
        row.echo.format.decode(), " after the request" if row.echo.when == "after" else "")
    cells = ["`%s`" % name_of(row), match[row.match], "`%s` (0x%04X)" % (row.code, row.code_value),
             "`%s` (%d)" % (row.cmd, row.value), ", ".join("`%s`" % f for f, _ in row.reads) or "none",
             echo, "`%s` on %s" % (row.failure.decode(), row.failure_stream)]
    return "| %s |" % " | ".join(cells)


def section(text, start, end):
    a = text.index(start)
    b = text.index(end, a + len(start))
    return text[a:b]


def readme_problems(text):
    commands_part = section(text, "## Commands", "\n## ")
    listed = re.findall(r"^    swadm (\S+(?: \S+)*?)  +\S", commands_part, re.M)
    want = [readme_usage(r) for r in commands.ROWS]
    found = [] if listed == want else ["README's command list %r, the command table has %r" % (listed, want)]
    rows = [line for line in commands_part.splitlines() if line.startswith("| `")]
    for line, row in zip(rows, commands.ROWS):
        if line != readme_row(row):
            found.append("README's table row %r, the command table has %r" % (line, readme_row(row)))
    if len(rows) != len(commands.ROWS):
        found.append("README's table has %d rows for %d commands" % (len(rows), len(commands.ROWS)))
    return found


def man_synopsis():
    """swadm(8)'s SYNOPSIS as the command table has it."""
    return "\n.br\n".join(".B swadm %s" % name_of(r) + ("" if r.operand else "\n.I " + " ".join(r.operand_names))
                           for r in commands.ROWS)


def man_head(row):
    """The head of a command's entry under COMMANDS."""
    return ".B %s" % name_of(row) if row.operand else '.BI %s " %s"' % (row.word.decode(),
                                                                        " ".join(row.operand_names))


def man_problems(text):
    found = []
    synopsis = section(text, ".SH SYNOPSIS\n", "\n.PP")[len(".SH SYNOPSIS\n"):]
    if synopsis != man_synopsis():
        found.append("swadm(8) SYNOPSIS %r, the command table has %r" % (synopsis, man_synopsis()))
    heads = re.findall(r"^\.TP\n(\.BI? .+)$", section(text, ".SH COMMANDS", ".SH OUTPUT"), re.M)
    if heads != [man_head(r) for r in commands.ROWS]:
        found.append("swadm(8) COMMANDS describes %r, the command table has %r"
                     % (heads, [man_head(r) for r in commands.ROWS]))
    diagnostics = section(text, ".SH DIAGNOSTICS", ".SH SEE ALSO").split(".TP\n")
    for row in commands.ROWS:
        paragraphs = [p for p in diagnostics if p.startswith('.B "%s"\n' % row.failure.decode())]
        stream = "On standard output" if row.failure_stream == "stdout" else "On standard error"
        if not paragraphs:
            found.append("swadm(8) DIAGNOSTICS has no entry for %r" % row.failure)
        elif stream not in paragraphs[0] or ".B %s\n" % name_of(row) not in paragraphs[0]:
            found.append("swadm(8) DIAGNOSTICS: %r does not say %r of %s"
                         % (row.failure, stream, name_of(row)))
    return found


def roff_word(word):
    """A word as a manual page writes it, its hyphens escaped."""
    return word.replace("-", "\\-")


def sim_man_problems(text):
    """swadm-sim(1) must name every fault among its OPTIONS, every setting in
    the state file's grammar under FILES, and every command among the log's
    cmd names under REQUEST LOG."""
    found = []
    named = {"OPTIONS": ([r"\-\-" + roff_word(k.word) for k in faults.KINDS.values()], "fault option"),
             "FILES": ([f.word for f in state.FIELDS], "state file's setting"),
             "REQUEST LOG": (list(abi.COMMANDS), "log's cmd name")}
    for head, (words, what) in named.items():
        part = section(text, ".SH %s\n" % head, "\n.SH ")
        for word in words:
            if not re.search(r"^\.B[IR]? %s(?: |$)" % re.escape(word), part, re.M):
                found.append("swadm-sim(1) %s has no %s %s" % (head, what, word))
    return found


def e2e_problems(cases):
    """Every command must be run by a case of the end-to-end table that
    sends its request, where the request fails and against the model."""
    found = []
    for row in commands.ROWS:
        modes = {e.section for c in cases if c.request and c.request.cmd == row.cmd
                 for e in c.expectations}
        for mode in table.SECTIONS:
            if mode not in modes:
                found.append("tests/e2e/cases.toml: no %s case sends %s" % (mode, row.cmd))
    return found


def documents():
    """The README and the pages under docs/, by name."""
    paths = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
    return {p: read(p) for p in paths}


def fault_doc_problems(docs):
    """Every fault must have its option's row in a document's table."""
    found = []
    for kind in faults.KINDS.values():
        option = "| `--%s%s` |" % (kind.word, "" if kind.operand is None else " " + kind.operand)
        if not any(option in text for text in docs.values()):
            found.append("no document has the row %r of the fault %s" % (option, kind.word))
    return found


def e2e_fault_problems(cases):
    """Every fault must be under an entry of the end-to-end table."""
    used = {e.fault.kind for c in cases for e in c.expectations if e.fault is not None}
    return ["tests/e2e/cases.toml: no entry under the fault %s" % k for k in faults.KINDS if k not in used]


def state_example_problems(text, name):
    """Every example of the state's text (a line that starts with the first
    setting's word and a value) must go on with the other settings, in the
    order the models write them."""
    words = [f.word for f in state.FIELDS]
    lines = [re.sub(r"^\s*(?://|\*|#)?\s*", "", line) for line in text.splitlines()]
    found = []
    for i, line in enumerate(lines):
        if re.match(r"%s 0x[0-9a-f]+$" % words[0], line):
            shown = [l.split(" ")[0] for l in lines[i:i + len(words)]]
            if shown != words:
                found.append("%s line %d: the state's text shows %r, the models write %r"
                             % (name, i + 1, shown, words))
    return found


def state_examples():
    """The documents and the headers that show the state's text."""
    texts = dict(documents())
    for header in ("switch_core.h", "state_file.h"):
        texts[os.path.join("model", header)] = read("model", header)
    return texts


class Docs(unittest.TestCase):
    # Catches a README or manual page left behind when a command, a fault or
    # a setting is added, or one of a command's facts changes.
    def test_the_tree_agrees_with_the_table(self):
        found = (readme_problems(read("README.md")) + man_problems(read("man", "swadm.8")) +
                 sim_man_problems(read("man", "swadm-sim.1")) + e2e_problems(table.load().case))
        self.assertEqual(found, [])

    # Catches a fault added to the table without its option's row in the
    # documents or an entry of the end-to-end table, and an example of the
    # state's text left behind when a setting is added.
    def test_faults_and_state_examples(self):
        found = fault_doc_problems(documents()) + e2e_fault_problems(table.load().case)
        for name, text in state_examples().items():
            found += state_example_problems(text, name)
        self.assertEqual(found, [])

    # Catches a check above that cannot fail: each stale edit of a document
    # is seen.
    def test_stale_docs_are_seen(self):
        readme, man = read("README.md"), read("man", "swadm.8")
        stale = [
            (readme_problems, readme.replace("    swadm active no ", "    swadm active off "), "command list"),
            (readme_problems, readme.replace("`Get_Lan_Mii` (6)", "`Get_Lan_Mii` (7)"), "table row"),
            (readme_problems, readme.replace("| `phyaddr`, `regid` |", "| `phyaddr` |"), "table row"),
            (readme_problems, readme.replace("`try to read lan mii reg fail` on stdout",
                                             "`try to read lan mii reg fail` on stderr"), "table row"),
            (readme_problems, readme.replace("| `value==%lx` |", "| nothing |"), "table row"),
            (man_problems, man.replace(".B swadm active no\n", ""), "SYNOPSIS"),
            (man_problems, man.replace('.BI miiw " phy reg value"', '.BI miiw " phy reg"'), "COMMANDS"),
            (man_problems, man.replace('.B "try to write lan mii reg fail"\nOn standard output',
                                       '.B "try to write lan mii reg fail"\nOn standard error'), "DIAGNOSTICS"),
        ]
        sim_man = read("man", "swadm-sim.1")
        stale += [
            (sim_man_problems, sim_man.replace("\\-\\-answer", "\\-\\-reply"), "fault option"),
            (sim_man_problems, sim_man.replace(".BR igmp ", ".BR snoop "), "setting igmp"),
            (sim_man_problems, sim_man.replace(".BR Disable_VLAN ,\n", ""), "cmd name Disable_VLAN"),
        ]
        for check, text, says in stale:
            with self.subTest(says):
                found = check(text)
                self.assertTrue(any(says in p for p in found), found)
        docs = documents()
        without = {p: text.replace("| `--answer N` |", "| `--answer` |") for p, text in docs.items()}
        self.assertIn("no document has the row '| `--answer N` |' of the fault answer",
                      fault_doc_problems(without))
        no_answer = [c for c in table.load().case
                     if not any(e.fault is not None and e.fault.kind == "answer" for e in c.expectations)]
        self.assertIn("tests/e2e/cases.toml: no entry under the fault answer", e2e_fault_problems(no_answer))
        example = "    portmask 0x00000007\n    vlan on\n    mii 1 4 0x0061\n"
        self.assertEqual(len(state_example_problems(example, "x")), 1)
        without = [c for c in table.load().case if not (c.request and c.request.cmd == "Disable_VLAN")]
        self.assertIn("tests/e2e/cases.toml: no refused case sends Disable_VLAN", e2e_problems(without))


if __name__ == "__main__":
    results.unittest_main()
