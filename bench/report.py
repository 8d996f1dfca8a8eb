# SPDX-License-Identifier: GPL-2.0-only
"""The benchmark's report: docs/benchmarks.md as Markdown, rendered from the
rows, the verdicts and the limits themselves."""
import datetime
import os
import platform
import subprocess
from dataclasses import dataclass

import limits


def _ratio(value, baseline):
    if value is None or not baseline:
        return ""
    return f" ({value / baseline:.2f}×)"


def _int(v):
    return "n/a" if v is None else f"{v:,}"


def _time(v):
    return "n/a" if v is None else f"{v * 1e6:,.0f} µs"


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout
    except OSError:
        return "n/a"
    return (out.splitlines() or ["n/a"])[0]


def deb_version(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True).stdout
    except OSError:
        return "n/a"
    return out or "n/a"


def _listing(words):
    words = list(words)
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def _shown(data):
    """Bytes as the report quotes them: printable ASCII, \\n for newlines."""
    return data.decode("ascii", "backslashreplace").replace("\n", "\\n")


def machine(toolchains):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    libcs = [f"{tc.preset}: {tc.libc()}" for tc in toolchains]
    return [
        f"- Machine: {platform.machine()}, {cpu or 'unknown CPU'}, {os.cpu_count()} CPUs, "
        f"Linux {platform.release()}",
        f"- Compilers: {first_line(['gcc', '--version'])}; "
        f"{first_line(['mips-linux-gnu-gcc', '--version'])}",
        "- C libraries: " + "; ".join(libcs),
        f"- Tools: {first_line(['qemu-mips-static', '--version'])}; "
        f"{first_line(['valgrind', '--version'])}; {first_line(['strace', '-V'])}; "
        f"{first_line(['hyperfine', '--version'])}",
        f"- Peers: mii-tool from net-tools {deb_version('net-tools')}; "
        f"ethtool {deb_version('ethtool')}",
    ]


def figures(rows, baseline_of):
    lines = ["| toolchain | program | command | file size | stripped | loaded | text / data / bss "
             "| syscalls | instructions | peak RSS | wall time |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        f = baseline_of(r)
        s, fs = r.size, f.size if f else None
        lines.append(
            f"| {r.toolchain} | {r.program} | `{r.command}` "
            f"| {_int(s['file'])}{_ratio(s['file'], fs and fs['file'])} "
            f"| {_int(s['stripped'])}{_ratio(s['stripped'], fs and fs['stripped'])} "
            f"| {_int(s['loaded'])}{_ratio(s['loaded'], fs and fs['loaded'])} "
            f"| {s['text']:,} / {s['data']:,} / {s['bss']:,} "
            f"| {r.syscalls}{_ratio(r.syscalls, f and f.syscalls)} "
            f"| {_int(r.instructions)}{_ratio(r.instructions, f and f.instructions)} "
            f"| {'n/a' if r.rss is None else str(r.rss) + ' kB'}{_ratio(r.rss, f and f.rss)} "
            f"| {_time(r.time)}{_ratio(r.time, f and f.time)} |")
    return lines


def targets(verdicts):
    lines = ["| target | toolchain | program | command | figure | baseline | verdict |",
             "|---|---|---|---|---:|---:|---|"]
    for row, v in verdicts:
        command = "" if v.limit.figure.per_image else f"`{row.command}`"
        baseline = "" if v.baseline is None else f"{v.baseline:,}"
        lines.append(f"| {v.limit.label()} | {row.toolchain} | {row.program} | {command} "
                     f"| {v.value:,} | {baseline} | {v.words()} |")
    missed = sum(1 for _, v in verdicts if not v.met)
    return lines + ["", f"{len(verdicts) - missed} met, {missed} missed."]


def output(commands, checked, differing):
    lines = ["Each measured run writes its standard output and error on one pipe "
             "(standard output is fully buffered there and comes out at the exit, standard "
             "error is not buffered). With every request failing, each exits with status 0 "
             "and the documented bytes are:", ""]
    for c in commands:
        lines.append(f"- `{c.line}`: `{_shown(c.merged)}`")
    lines.append("")
    if differing:
        lines.append("These runs wrote other bytes or ended otherwise:")
        lines.append("")
        for r, _ in differing:
            got = r.output.streams.get("merged", b"")
            lines.append(f"- {r.toolchain} {r.program} `{r.command}`: status {r.output.status}, "
                         f"`{_shown(got)}`")
    else:
        lines.append("Every run of the images and baselines wrote them and exited with 0 "
                     f"({checked} runs).")
    return lines


def syscall_lists(rows, command, peers):
    lines = []
    for r in rows:
        if r.command == command or r.program in peers:
            names = ", ".join(f"{n} {c}" if c > 1 else n
                              for n, c in sorted(r.syscall_names.items()))
            lines.append(f"- {r.toolchain} {r.program}: {names}")
    return lines


def method(toolchains, runs, warmup, fuzz_bounds):
    native = [tc.preset for tc in toolchains if not tc.under_qemu]
    qemu = [tc.preset for tc in toolchains if tc.under_qemu]
    groups = {}
    for tc in toolchains:
        groups.setdefault(limits.LIMITS[tc.preset], []).append(tc.preset)
    targets = " ".join(f"On {_listing(presets)}: {limits.sentence(ls)}."
                       for ls, presets in groups.items())
    return METHOD.format(presets=_listing(tc.preset for tc in toolchains),
                         native=_listing(native), qemu=_listing(qemu),
                         runs=runs, warmup=warmup, targets=targets,
                         fuzz_bounds=fuzz_bounds,
                         fuzz_targets=limits.sentence(limits.FUZZ)).strip().splitlines()


@dataclass
class Results:
    """What one benchmark run found, as the report shows it."""
    toolchains: list    # the toolchains measured
    left_out: list      # presets and peers not measured, by name
    commands: tuple     # the measured command lines, with their documented bytes
    rows: list          # measure.Row, images and baselines first, then the peers
    baseline_of: object  # row -> the baseline row it is compared with (or None)
    verdicts: list      # (row, limits.Verdict)
    checked: int        # runs whose output was checked
    differing: list     # (row, problems) of the runs whose output was not the documented
    peers: tuple        # the peers' names
    runs: int           # hyperfine's runs and warm-up runs per command
    warmup: int
    quick: bool
    fuzz: object = None  # measure.FuzzRow, or None where it was not built
    fuzz_bounds: str = ""  # the fuzz run's bounds, in words


def fuzz_lines(row):
    if row is None:
        return ["The fuzz target was not built on this machine."]
    return [f"The libFuzzer target `{row.program}` (preset {row.toolchain}) made {row.runs:,} "
            f"runs from its seeds, {row.runs_per_second:,} a second."]


def render(res):
    lines = ["# Benchmarks", "",
             "What one run of swadm costs, beside the baseline program of the same libc "
             "(bench/baseline.c: one socket, one ifreq, one ioctl, the same lines printed) "
             "and beside the tools a user would run instead. Written by `scripts/bench"
             + (" --quick" if res.quick else "") + "` on " + datetime.date.today().isoformat()
             + "."]
    lines += ["", "## Machine", ""] + machine(res.toolchains)
    lines += ["", "## Figures", "",
              "Every run is in a fresh network namespace whose eth0 is a veth, so every "
              "switch request fails (EOPNOTSUPP on the host, ENOSYS from qemu-user). "
              "Ratios are to the baseline of the same toolchain and command; the peers' are "
              f"to the host baseline's `{res.commands[0].line}`."]
    if res.left_out:
        lines += ["", "Not measured on this machine (a tool missing, or a toolchain that did "
                  f"not build): {_listing(res.left_out)}."]
    lines += [""] + figures(res.rows, res.baseline_of)
    lines += ["", "n/a: peak RSS and wall time of the MIPS images are those of qemu, not of "
              "the program, so they are not reported.", ""]
    lines += ["## Fuzz target", ""] + fuzz_lines(res.fuzz) + [""]
    lines += ["## Targets", ""] + targets(res.verdicts) + [""]
    lines += ["## Output", ""] + output(res.commands, res.checked, res.differing) + [""]
    last = res.commands[-1].line
    lines += ["## System calls", "",
              f"Per run, from the images' `{last}` (the baseline's are the same where the "
              "syscall count is; the host counts include execve, qemu's do not):", ""]
    lines += syscall_lists(res.rows, last, res.peers)
    lines += ["", "## Method", ""] + method(res.toolchains, res.runs, res.warmup, res.fuzz_bounds)
    return "\n".join(lines) + "\n"


METHOD = """
- Build: `scripts/bench` configures and builds the presets {presets} (`cmake --preset P`, then the targets swadm, swadm-fixed and swadm-baseline), so the baseline has the images' toolchain, compile flags and final link.
- Namespace: `unshare --net` (as root) or `unshare --user --map-root-user --net` (otherwise), then `ip link add eth0 type veth peer name eth0-peer`; `ethtool -i eth0` must name the veth driver.
- Output: the run that counts system calls writes its standard output and error on one pipe (through the lab package's `lab.run`, capture `merged`); its status must be 0 and its bytes the documented ones (the Output section, from the lab package's `lab.texts`), or the check fails.
- Size: the file as built, the file after the toolchain's `strip` (what goes on flash), the loaded size (the sum of the `PT_LOAD` segments' `p_filesz`: what the loader maps from the file, without the padding that starts each segment at its own page offset), and `size` (Berkeley: text includes read-only data). The size targets of the board images read the stripped size, as a board's flash holds the file; those of the host test images (host, musl) read the loaded size, which grows with what the image holds and not by a page when a segment crosses a page boundary. The peers are dynamic: their shared libraries are not counted.
- System calls: {native}, `env -i strace -f -c -o LOG -- PROGRAM ARGS` (the total includes the execve). {qemu}, `env -i qemu-mips-static -strace -D LOG PROGRAM ARGS`, one line per guest system call; qemu itself does the loading, so there is no execve.
- Instructions, with an empty environment: {native}, `env -i valgrind --tool=callgrind PROGRAM ARGS`, the total `Collected` (instructions executed, start-up and exit included). {qemu}, `env -i qemu-mips-static -singlestep -d in_asm,exec,nochain -D LOG PROGRAM ARGS`: in_asm lists each translation block's guest instructions once, exec writes one line for each time a block runs, naming it; nochain makes every run of a block come back to the loop that writes that line, and single-stepping makes every block one instruction. The count is the sum, over the exec lines, of the instructions of the block named. It is exact and repeatable for one tree: the C library's start-up reads the program's path, so a tree elsewhere counts a little differently, and the baseline's longer path (`bench/swadm-baseline`) costs it some instructions that the images do not pay; qemu 7.2 spells single-stepping `-singlestep` (later releases call it `-one-insn-per-tb`), and Debian's static qemu-user has no plugin support.
- Peak RSS: `bench/swadm-peak-rss PROGRAM ARGS` runs the program under ptrace with an empty environment and reads VmHWM from `/proc/PID/status` at the exit stop (`PTRACE_O_TRACEEXIT`). VmHWM belongs to the memory map that execve made, so it is the program's alone; a launcher's `ru_maxrss` (GNU time) also holds the pages of the launcher's copy that execve replaced.
- Wall time: one `hyperfine -N --runs {runs} --warmup {warmup}` invocation for every natively run command, the mean per run. Each command's runs follow one another, so on a shared machine a ratio near 1 moves by some tens of percent from one invocation to the next; the counts above do not move.
- Fuzz target: `env -i build/fuzz/fuzz/swadm_fuzz -seed=1 -runs=N -max_total_time=S -dict=build/fuzz/fuzz/swadm.dict -print_final_stats=1 CORPUS SEEDS` from an empty corpus and the seeds `fuzz/seed_corpus.py` writes ({fuzz_bounds}), whichever ends first; the figure is libFuzzer's `stat::average_exec_per_sec`. It is a time, so on a shared machine it moves with the load; its bound is far below it.
- Targets (`bench/limits.py`): {targets} The fuzz target: {fuzz_targets}.
"""
