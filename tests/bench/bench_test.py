# SPDX-License-Identifier: GPL-2.0-only
"""The benchmark's own judgement: the bounds of its limits and the parsers
that turn a measuring tool's log into a figure. A fault here would pass an
image that misses its target, or count what was never run."""
import struct
import unittest

from bench import limits
from bench import measure


class Row:
    def __init__(self, syscalls=0, instructions=0, stripped=0, loaded=0, runs_per_second=0):
        self.syscalls = syscalls
        self.instructions = instructions
        self.size = {"stripped": stripped, "loaded": loaded}
        self.runs_per_second = runs_per_second


class LimitTest(unittest.TestCase):
    # Catches a bound that takes the smaller of the ratio and the excess, an
    # off-by-one at the bound, and a ceiling or equality judged the wrong way.
    def test_bounds(self):
        near = limits.NearBaseline(limits.INSTRUCTIONS, excess=500, ratio=1.10)
        plus = limits.NearBaseline(limits.SIZE, excess=8 * limits.KB)
        cases = [
            # limit, figure of the image, the baseline's, met
            (near, Row(instructions=3500), Row(instructions=3000), True),    # +500 allows more
            (near, Row(instructions=3501), Row(instructions=3000), False),
            (near, Row(instructions=11000), Row(instructions=10000), True),  # 1.10x allows more
            (near, Row(instructions=11001), Row(instructions=10000), False),
            (plus, Row(stripped=26248 + 8192), Row(stripped=26248), True),
            (plus, Row(stripped=26248 + 8193), Row(stripped=26248), False),
            (plus, Row(stripped=100), Row(stripped=26248), True),
            (limits.AtMost(limits.SIZE, 32 * limits.KB), Row(stripped=32768), None, True),
            (limits.AtMost(limits.SIZE, 32 * limits.KB), Row(stripped=32769), None, False),
            (limits.AtMost(limits.SYSCALLS, 8), Row(syscalls=9), None, False),
            # The x86_64 musl image one command row larger: its file crossed
            # a page (34,440 B stripped), what it loads did not.
            (limits.AtMost(limits.LOADED, 32 * limits.KB), Row(stripped=34440, loaded=22325), None, True),
            (limits.AtMost(limits.LOADED, 32 * limits.KB), Row(stripped=30344, loaded=32769), None, False),
            (limits.SameAsBaseline(limits.SYSCALLS), Row(syscalls=8), Row(syscalls=8), True),
            (limits.SameAsBaseline(limits.SYSCALLS), Row(syscalls=9), Row(syscalls=8), False),
            (limits.SameAsBaseline(limits.SYSCALLS), Row(syscalls=7), Row(syscalls=8), False),
            # A lower bound on the fuzz target's speed, judged the right way round.
            (limits.AtLeast(limits.FUZZ_SPEED, 4000), Row(runs_per_second=4000), None, True),
            (limits.AtLeast(limits.FUZZ_SPEED, 4000), Row(runs_per_second=3999), None, False),
            (limits.FUZZ[0], Row(runs_per_second=43000 // 90), None, False),
        ]
        for limit, row, baseline, met in cases:
            with self.subTest(limit=limit.label(), row=vars(row)):
                verdict = limits.judge(limit, row, baseline)
                self.assertEqual(verdict.met, met)
                self.assertEqual(verdict.words() == "met", met)

    # Catches a limit on one command judged on another's runs (vlan 5 makes
    # one call more than miir 1 2), or a per-image limit judged twice.
    def test_which_runs_a_limit_judges(self):
        one = limits.AtMost(limits.SYSCALLS, 7, command="miir 1 2")
        cases = [
            # limit, command of the run, judged
            (one, "miir 1 2", True),
            (one, "vlan 5", False),
            (limits.AtMost(limits.SYSCALLS, 8), "vlan 5", True),
            (limits.AtMost(limits.SIZE, 24 * limits.KB), "miir 1 2", True),
            (limits.AtMost(limits.SIZE, 24 * limits.KB), "vlan 5", False),
        ]
        for limit, command, judged in cases:
            with self.subTest(limit=limit.clause(), command=command):
                self.assertEqual(limits.applies(limit, command, "miir 1 2"), judged)

    # Catches a board image judged by its loaded size (its flash holds the
    # whole stripped file), or a host test image by a stripped size that
    # jumps by a page when a segment crosses one.
    def test_which_size_a_toolchain_is_held_to(self):
        host_test_images = {"host", "musl"}
        for preset, held in limits.LIMITS.items():
            with self.subTest(preset=preset):
                sizes = {l.figure for l in held if l.figure.unit == "B"}
                self.assertEqual(sizes, {limits.LOADED if preset in host_test_images else limits.SIZE})

    # Catches a miss reported with the wrong distance to the bound.
    def test_miss_says_by_how_much(self):
        near = limits.NearBaseline(limits.INSTRUCTIONS, excess=500, ratio=1.10)
        cases = [
            (near, Row(instructions=4000), Row(instructions=3000), "missed by 500"),
            (limits.AtMost(limits.SIZE, 32 * limits.KB), Row(stripped=34816), None,
             "missed by 2 KB"),
            (limits.AtMost(limits.SIZE, 32 * limits.KB), Row(stripped=32800), None,
             "missed by 32 B"),
        ]
        for limit, row, baseline, words in cases:
            with self.subTest(words=words):
                self.assertEqual(limits.judge(limit, row, baseline).words(), words)


QEMU_LOG = """\
----------------
IN: _start
0x00400500:  move	zero,ra
0x00400504:  bal	0x40050c

Trace 0: 0x7f00000000c0 [00000000/00400500/000000e2/00000201] _start
Trace 0: 0x7f00000000c0 [00000000/00400500/000000e2/00000201] _start
----------------
IN: main
0x0040050c:  lui	gp,0xa

Trace 0: 0x7f0000000180 [00000000/0040050c/000000e2/00000201] main
Trace 0: 0x7f00000000c0 [00000000/00400500/000000e2/00000201] _start
----------------
IN: exit
0x00400600:  nop
0x00400604:  nop
0x00400608:  nop

Trace 0: 0x7f00000000c0 [00000000/00400600/000000e2/00000201] exit
"""


def elf(bits, order, segments, phnum=None):
    """The headers of an ELF file of `bits` bits in `order` ("<", ">"): its
    program headers, each (p_type, p_offset, p_filesz), right after the
    file header; phnum says more of them than there are."""
    klass, phdr = (1, order + "IIIIIIII") if bits == 32 else (2, order + "IIQQQQQQ")
    head_size = 52 if bits == 32 else 64
    ident = b"\x7fELF" + bytes([klass, 1 if order == "<" else 2, 1]) + bytes(9)
    count = len(segments) if phnum is None else phnum
    if bits == 32:
        head = ident + struct.pack(order + "HHIIIIIHHHHHH", 2, 8, 1, 0, head_size, 0, 0,
                                   head_size, struct.calcsize(phdr), count, 0, 0, 0)
        table = b"".join(struct.pack(phdr, t, off, off, off, size, size, 5, 0x1000)
                         for t, off, size in segments)
    else:
        head = ident + struct.pack(order + "HHIQQQIHHHHHH", 2, 62, 1, 0, head_size, 0, 0,
                                   head_size, struct.calcsize(phdr), count, 0, 0, 0)
        table = b"".join(struct.pack(phdr, t, 5, off, off, off, size, size, 0x1000)
                         for t, off, size in segments)
    return head + table


class ParserTest(unittest.TestCase):
    # Catches a loaded size read in the wrong word size or byte order, one
    # that counts segments other than PT_LOAD or the padding to each
    # segment's page, and a file that is no ELF or is cut short taken for
    # an empty image.
    def test_loaded_size(self):
        segments = [(measure.PT_LOAD, 0, 0x190), (4, 0x190, 0x44),   # a PT_NOTE
                    (measure.PT_LOAD, 0x1000, 0x4375), (measure.PT_LOAD, 0x6fc0, 0x24c)]
        loaded = 0x190 + 0x4375 + 0x24c
        for bits in (32, 64):
            for order in "<>":
                with self.subTest(bits=bits, order=order):
                    self.assertEqual(measure.loaded_size(elf(bits, order, segments)), loaded)
        for what, data in (("no ELF", b"#!/bin/sh\n" + bytes(60)),
                           ("cut short", elf(64, "<", segments, phnum=5)),
                           ("no program headers", elf(32, ">", []))):
            with self.subTest(what=what), self.assertRaises(measure.MeasureError):
                measure.loaded_size(data)

    # Catches a block counted once however often it ran, and a block address
    # that the code cache reused still counted with the old listing.
    def test_guest_instructions(self):
        # _start runs three times (2 each), main once (1), then exit's listing
        # takes over the address of _start's block (3).
        self.assertEqual(measure.count_guest_instructions(QEMU_LOG.splitlines()), 2 * 3 + 1 + 3)

    # Catches a run of a block that was never listed being counted as nothing.
    def test_unlisted_block_is_an_error(self):
        log = "Trace 0: 0x7f0000000999 [00000000/00400500/000000e2/00000201]\n"
        with self.assertRaises(measure.MeasureError):
            measure.count_guest_instructions(log.splitlines())

    # Catches a call that qemu does not name going uncounted, and the
    # continuation line of a call that returned later counted as a call.
    def test_qemu_syscalls(self):
        log = ("28636 brk(NULL) = 0x0049f000\n"
               "28636 brk(0x0049f850) = 0x0049f850\n"
               "28636 Unknown syscall 4367\n"
               "28636 write(1,0x49fae8,12) = 12\n"
               " = 12\n"
               "28636 exit_group(0)\n")
        self.assertEqual(measure.qemu_syscalls(log),
                         {"brk": 2, "syscall 4367": 1, "write": 1, "exit_group": 1})

    # Catches the speed read from another of libFuzzer's final stats, and a
    # run that printed none taken for one.
    def test_libfuzzer_stats(self):
        log = ("Done 100000 runs in 2 second(s)\n"
               "stat::number_of_executed_units: 100000\n"
               "stat::average_exec_per_sec:     50000\n"
               "stat::new_units_added:          9\n"
               "stat::slowest_unit_time_sec:    0\n"
               "stat::peak_rss_mb:              41\n")
        self.assertEqual(measure.libfuzzer_stats(log), (100000, 50000))
        with self.assertRaises(measure.MeasureError):
            measure.libfuzzer_stats("Done 100000 runs in 2 second(s)\n")

    # Catches the total or a count read from the wrong column of strace -c,
    # where a call with errors has one more field than one without.
    def test_strace_summary(self):
        log = """\
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
  0.00    0.000000           0         2           write
  0.00    0.000000           0         5           brk
  0.00    0.000000           0         1         1 ioctl
------ ----------- ----------- --------- --------- ----------------
100.00    0.000000           0         8         1 total
"""
        self.assertEqual(measure.strace_summary(log), (8, {"write": 2, "brk": 5, "ioctl": 1}))


if __name__ == "__main__":
    unittest.main()
