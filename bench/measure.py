# SPDX-License-Identifier: GPL-2.0-only
"""The measurements of one run: image size, system calls, instructions, peak
resident memory and wall time, natively or under qemu-user; and the fuzz
target's speed.

Every measured run gets an empty environment. A program's own exit status
(mii-tool's 1 when its request fails) is part of what is measured, not an
error; a measuring tool that gives no figure is (MeasureError).
"""
import json
import os
import re
import struct
import subprocess
import tempfile
from dataclasses import dataclass

from lab import run as capture

QEMU = "qemu-mips-static"
QEMU_EL = "qemu-mipsel-static"


class MeasureError(Exception):
    pass


@dataclass
class Row:
    """One program's figures for one command line (a peer's: its own)."""
    toolchain: str
    program: str
    command: str
    argv: list
    size: dict
    syscalls: int
    syscall_names: dict
    instructions: int
    output: capture.Result   # the run's status and bytes, both streams merged
    rss: int | None = None      # kB; None under qemu, where it is qemu's
    time: float | None = None   # s; likewise


def _checked(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def _measured(cmd, **kw):
    return subprocess.run(cmd, **kw)


def _output_of(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def _merged(cmd):
    """Runs cmd with its standard output and error on one pipe, as a script
    that captures output would give; returns its status and bytes."""
    return capture.run(cmd, "merged")


PT_LOAD = 1


def loaded_size(data):
    """The sum of the PT_LOAD segments' p_filesz in an ELF file's bytes:
    what the loader maps from the file, without the padding that puts each
    segment at its own page offset (so one byte more never costs a page).
    Read in the file's own word size and byte order."""
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise MeasureError("not an ELF file of 32 or 64 bits, little- or big-endian")
    order = "<" if data[5] == 1 else ">"
    if data[4] == 1:   # ELF32: e_phoff at 28, e_phentsize and e_phnum at 42
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
        header = order + "IIIII"       # p_type, p_offset, p_vaddr, p_paddr, p_filesz
        filesz = 4
    else:              # ELF64: e_phoff at 32, e_phentsize and e_phnum at 54
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
        header = order + "IIQQQQ"      # p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz
        filesz = 5
    if phnum == 0 or phoff + phnum * phentsize > len(data):
        raise MeasureError("the ELF file's program headers are missing or cut short")
    total = 0
    for n in range(phnum):
        fields = struct.unpack_from(header, data, phoff + n * phentsize)
        if fields[0] == PT_LOAD:
            total += fields[filesz]
    return total


def sizes(path, size_tool, strip_tool):
    """The file's size, its size after strip (what goes on flash), its
    loaded size (loaded_size) and the Berkeley text, data and bss of the
    unstripped file."""
    with tempfile.TemporaryDirectory() as d:
        stripped = os.path.join(d, "stripped")
        _checked([strip_tool, "-o", stripped, path])
        stripped_size = os.path.getsize(stripped)
    berkeley = _output_of([size_tool, path]).splitlines()[-1].split()
    with open(path, "rb") as f:
        loaded = loaded_size(f.read())
    return {
        "file": os.path.getsize(path),
        "stripped": stripped_size,
        "loaded": loaded,
        "text": int(berkeley[0]),
        "data": int(berkeley[1]),
        "bss": int(berkeley[2]),
    }


def strace_summary(text):
    """The total and the calls by name from strace -c's table."""
    names = {}
    total = None
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1] == "total":
            total = int(f[3])
        elif len(f) >= 5 and re.match(r"[\d.]+$", f[0]) and f[3].isdigit():
            names[f[-1]] = int(f[3])
    return total, names


def qemu_syscalls(text):
    """The calls by name from qemu-user's -strace log, one line per call
    (a call that qemu does not know is "syscall N")."""
    names = {}
    for line in text.splitlines():
        m = re.match(r"\d+ (?:Unknown syscall (\d+)|(\w+)\()", line)
        if m:
            name = m.group(2) or f"syscall {m.group(1)}"
            names[name] = names.get(name, 0) + 1
    return names


def syscalls_native(argv):
    """System calls of one run under strace (the execve included), by name,
    and what the run wrote."""
    with tempfile.NamedTemporaryFile("r") as log:
        output = _merged(["env", "-i", "strace", "-f", "-c", "-o", log.name, "--"] + argv)
        total, names = strace_summary(log.read())
    if total is None:
        raise MeasureError(f"strace gave no summary for {' '.join(argv)}")
    return total, names, output


def syscalls_qemu(argv, qemu=QEMU):
    """Guest system calls of one run under qemu-user, and what the run
    wrote."""
    with tempfile.NamedTemporaryFile("r") as log:
        output = _merged(["env", "-i", qemu, "-strace", "-D", log.name] + argv)
        names = qemu_syscalls(log.read())
    if not names:
        raise MeasureError(f"{qemu} -strace logged no system call for {' '.join(argv)}")
    return sum(names.values()), names, output


def instructions_native(argv):
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "log")
        _measured(["env", "-i", "valgrind", "--tool=callgrind",
                   f"--callgrind-out-file={os.path.join(d, 'out')}", f"--log-file={log}"] + argv,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log) as f:
            m = re.search(r"Collected : (\d+)", f.read())
    if not m:
        raise MeasureError(f"callgrind gave no total for {' '.join(argv)}")
    return int(m.group(1))


def count_guest_instructions(log):
    """Sums the guest instructions of every executed translation block.

    The log holds, for each block when it is translated, its instructions
    (in_asm) and then, for each time it runs, one Trace line naming the
    block's host code address (exec). With chaining off, every run of a
    block returns to the loop that writes the Trace line, so no run goes
    unseen; single-stepping makes every block one instruction, so no block
    stops part-way. A block's address is tied to the in_asm listing just
    before its first Trace line, and tied anew when the code cache is
    flushed and the address reused."""
    per_block = {}
    pending = None
    total = 0
    for line in log:
        if line.startswith("IN:"):
            pending = 0
        elif pending is not None and re.match(r"0x[0-9a-f]+:", line):
            pending += 1
        elif line.startswith("Trace "):
            block = line.split()[2]
            if pending is not None:
                per_block[block] = pending
                pending = None
            if block not in per_block:
                raise MeasureError(f"qemu ran block {block} that it never listed")
            total += per_block[block]
    return total


def instructions_qemu(argv, qemu=QEMU):
    with tempfile.NamedTemporaryFile("r") as log:
        _measured(["env", "-i", qemu, "-singlestep", "-d", "in_asm,exec,nochain",
                   "-D", log.name] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total = count_guest_instructions(log)
    if total == 0:
        raise MeasureError(f"qemu logged no instruction for {' '.join(argv)}")
    return total


def peak_rss_kb(launcher, argv):
    with tempfile.NamedTemporaryFile("r") as report:
        _measured([launcher, report.name] + argv, stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        text = report.read().strip()
    if not text.isdigit():
        raise MeasureError(f"{os.path.basename(launcher)} gave no peak RSS for {' '.join(argv)}")
    return int(text)


def wall_times(subjects, runs, warmup):
    """One hyperfine invocation for every (label, argv) run natively, so that
    all share the machine's state; returns mean seconds by label."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as j:
        cmd = ["hyperfine", "-N", "--ignore-failure", "--style", "none", "--runs", str(runs),
               "--warmup", str(warmup), "--export-json", j.name]
        for label, argv in subjects:
            cmd += ["-n", label, " ".join(argv)]
        _checked(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = json.load(j)
    return {r["command"]: r["mean"] for r in data["results"]}


@dataclass
class FuzzRow:
    """The libFuzzer target's speed over a bounded run from its seeds."""
    toolchain: str
    program: str
    command: str
    runs: int
    runs_per_second: int


def libfuzzer_stats(text):
    """The runs made and the runs per second from libFuzzer's final stats
    (-print_final_stats=1)."""
    stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)\s*$", text, flags=re.M))
    if "number_of_executed_units" not in stats or "average_exec_per_sec" not in stats:
        raise MeasureError("libFuzzer printed no final stats")
    return int(stats["number_of_executed_units"]), int(stats["average_exec_per_sec"])


def fuzz_speed(target, seeds, dictionary, runs, seconds):
    """Runs the libFuzzer target from the seeds (a fresh corpus, a fixed
    seed) for `runs` inputs or `seconds`, whichever ends first; returns the
    runs made and the runs per second."""
    with tempfile.TemporaryDirectory() as corpus:
        cmd = ["env", "-i", target, "-seed=1", f"-runs={runs}", f"-max_total_time={seconds}",
               f"-dict={dictionary}", "-print_final_stats=1", f"-artifact_prefix={corpus}/",
               corpus, seeds]
        p = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    if p.returncode != 0:
        raise MeasureError(f"{os.path.basename(target)} ended with status {p.returncode}: "
                           + (p.stderr.strip().splitlines() or ["no output"])[-1])
    return libfuzzer_stats(p.stderr)
