# SPDX-License-Identifier: GPL-2.0-only
"""What one run of swadm costs, beside the baseline program of its libc and
the peers.

Usage: scripts/bench [--quick] [--out FILE]

Builds what is missing of the images and the baseline program
(bench/baseline.c) for the presets host, mips, musl, mips-musl, mips-uclibc,
mipsel and mipsel-musl, each where its toolchain is on this machine, and the
libFuzzer target (preset fuzz) where clang and its libFuzzer runtime are
(mips-musl's, mips-uclibc's and mipsel-musl's are built once by
cmake/mips-toolchain.sh). Then it measures them side by side for "miir 1 2" and "vlan 5" in a fresh
network namespace whose eth0 is a veth: there every switch request fails,
and none reaches a real interface; and the fuzz target's runs per second
from its seeds. The namespace needs root, or user
namespaces (unshare --user) otherwise.

It prints one table and writes it, with the machine, the commands and the
targets, to docs/benchmarks.md; --quick times fewer runs and writes no file
unless --out is given. Then it judges every image against its targets and
checks that every run wrote the documented bytes; the last line counts those
checks ("N passed, N failed"), and the status is 1 when one failed.

SWADM_BENCH_BUILD=DIR builds into DIR/<preset> instead of build/<preset>.
With SWADM_NO_SKIP=1 a missing tool or toolchain is an error; otherwise its
rows are left out, and the report says so.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass

from lab import netns, paths
from lab import table, texts

import limits
import measure
import report

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ME = "scripts/bench"
NO_SKIP = os.environ.get("SWADM_NO_SKIP") == "1"
IN_NETNS = "SWADM_BENCH_IN_NETNS"   # set inside the namespace: the presets that were built
OUT_DIR = "SWADM_BENCH_OUT_DIR"     # and the descriptor of the report's folder

# What the benchmark runs, and the programs it needs, with the Debian package
# that brings each.
TOOLS = {"cmake": "cmake", "unshare": "util-linux", "ip": "iproute2", "strace": "strace",
         "valgrind": "valgrind", "hyperfine": "hyperfine", "size": "binutils",
         "strip": "binutils"}
PEERS = {"mii-tool": ("net-tools", ["eth0"]), "ethtool": ("ethtool", ["eth0"])}
IMAGES = (("baseline", "bench/swadm-baseline"), ("swadm", "swadm"), ("swadm-fixed", "swadm-fixed"))
TARGETS = ("swadm", "swadm-fixed", "swadm-baseline")
PEAK_RSS = "swadm-peak-rss"   # built by the host preset, used for every native run


@dataclass(frozen=True)
class Command:
    """A measured command line and the bytes that it writes, both streams on
    one pipe, when its request fails: stderr is unbuffered, stdout comes at the exit."""
    words: tuple
    stdout: tuple
    stderr: tuple

    @property
    def line(self):
        return " ".join(self.words)

    @property
    def merged(self):
        return b"".join(l + b"\n" for l in self.stderr + self.stdout)

    @property
    def expected(self):
        """The outcome of a merged run, for the table's one comparator."""
        return table.Outcome(0, {"merged": self.merged})


COMMANDS = (
    Command(("miir", "1", "2"), stdout=(texts.READ_FAILED, texts.register_line(1, 2, 0)),
            stderr=()),
    Command(("vlan", "5"), stdout=(texts.portmask_line(5),), stderr=(texts.ADD_VLAN_FAILED,)),
)


TOOLCHAIN_BUILDER = "cmake/mips-toolchain.sh"   # builds build/toolchains/mips-LIBC once

# The libFuzzer target, built by the preset fuzz: its speed from its seeds,
# for this many inputs or seconds (quick, full), whichever ends first.
FUZZ_PRESET = "fuzz"
FUZZ_TARGET = "swadm_fuzz"
FUZZ_NEEDS = {"clang": "clang", "clang++": "clang"}
FUZZ_RUNTIME = ("libclang_rt.fuzzer-x86_64.a", "libclang-rt-14-dev")
FUZZ_BOUNDS = {True: (100_000, 10), False: (1_000_000, 60)}


def debian_libc(name, package, where="Debian"):
    return lambda: f"{name} {report.deb_version(package)} ({where})"


def built_libc(name, short, arch="mips"):
    """The C library that the toolchain builder built, with the Debian
    package version it came from, as the builder recorded it."""
    def libc():
        source = os.path.join(ROOT, "build", "toolchains", f"{arch}-{short}", "src", "source")
        version = "n/a"
        if os.path.exists(source):
            with open(source, encoding="utf-8") as f:
                version = f.read().split()[1]
        mips = "MIPS" if arch == "mips" else "little-endian MIPS"
        return f"{mips} {name} {version} (Debian's source, built by {TOOLCHAIN_BUILDER})"
    return libc


@dataclass(frozen=True)
class Toolchain:
    preset: str
    under_qemu: bool
    needs: dict         # program: Debian package
    libc: object        # () -> the C library's name and version, for the report
    prepare: tuple = ()  # a command that makes the toolchain before the first configure
    qemu: str = measure.QEMU  # the qemu-user that runs its images (under_qemu)

    def build_dir(self):
        base = os.environ.get("SWADM_BENCH_BUILD")
        return os.path.join(base or os.path.join(ROOT, "build"), self.preset)

    def missing(self):
        return {p: pkg for p, pkg in self.needs.items() if not shutil.which(p)}


TOOLCHAINS = (
    Toolchain("host", False, {}, debian_libc("glibc", "libc6-dev")),
    Toolchain("mips", True, {"mips-linux-gnu-g++": "g++-mips-linux-gnu",
                             measure.QEMU: "qemu-user-static"},
              debian_libc("MIPS glibc", "libc6-dev-mips-cross", "Debian's cross libc")),
    Toolchain("musl", False, {"musl-gcc": "musl-tools"}, debian_libc("musl", "musl-dev")),
    Toolchain("mips-musl", True, {"mips-linux-gnu-gcc": "gcc-mips-linux-gnu",
                                  measure.QEMU: "qemu-user-static",
                                  "dpkg-source": "dpkg-dev"},
              built_libc("musl", "musl"), prepare=(TOOLCHAIN_BUILDER, "musl")),
    Toolchain("mips-uclibc", True, {"mips-linux-gnu-gcc": "gcc-mips-linux-gnu",
                                    measure.QEMU: "qemu-user-static"},
              built_libc("uClibc-ng", "uclibc"), prepare=(TOOLCHAIN_BUILDER, "uclibc-ng")),
    Toolchain("mipsel", True, {"mipsel-linux-gnu-g++": "g++-mipsel-linux-gnu",
                               measure.QEMU_EL: "qemu-user-static"},
              debian_libc("MIPS little-endian glibc", "libc6-dev-mipsel-cross", "Debian's cross libc"),
              qemu=measure.QEMU_EL),
    Toolchain("mipsel-musl", True, {"mipsel-linux-gnu-gcc": "gcc-mipsel-linux-gnu",
                                    measure.QEMU_EL: "qemu-user-static"},
              built_libc("musl", "musl", "mipsel"),
              prepare=(TOOLCHAIN_BUILDER, "--arch", "mipsel", "musl"), qemu=measure.QEMU_EL),
)


class Failure(Exception):
    """Ends the benchmark with one line on stderr and status 1."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"{ME}: {message} (see {ME} --help)", file=sys.stderr)
        sys.exit(2)


def progress(line):
    print(f"== {line}", file=sys.stderr, flush=True)


def unavailable(what):
    if NO_SKIP:
        raise Failure(f"{what}, and SWADM_NO_SKIP=1")
    print(f"{ME}: {what}; left out", file=sys.stderr)


def package_list(missing):
    """What is missing, and the apt-get line that brings it."""
    packages = " ".join(sorted(set(missing.values())))
    return f"{', '.join(missing)} (apt-get install {packages})"


# ---------------------------------------------------------------- outside


def namespace_prefix():
    """The command that runs a program in a fresh network namespace
    (lab.netns)."""
    prefix, why = netns.prefix()
    if prefix is None:
        raise Failure(why + "; the measured runs send their switch request to eth0, and only a "
                      "namespace whose eth0 is a veth keeps it off a real interface")
    return prefix


def jobs():
    return os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)


def prepare(tc):
    """Makes the toolchain of a preset that builds its own (it does nothing
    where that is done); False where that failed, having said why."""
    if not tc.prepare:
        return True
    cmd = [os.path.join(ROOT, tc.prepare[0]), *tc.prepare[1:], "--jobs", jobs()]
    if subprocess.run(cmd, cwd=ROOT, stdout=subprocess.DEVNULL).returncode == 0:
        return True
    unavailable(f"preset {tc.preset}: its toolchain could not be built ({tc.prepare[0]}, above)")
    return False


def build(tc):
    bdir = tc.build_dir()
    rel = os.path.relpath(bdir, ROOT) if bdir.startswith(ROOT + os.sep) else bdir
    if not os.path.exists(os.path.join(bdir, "CMakeCache.txt")):
        progress(f"configuring preset {tc.preset} in {rel}")
        cmd = ["cmake", "--preset", tc.preset, "-B", bdir]
        if subprocess.run(cmd, cwd=ROOT, stdout=subprocess.DEVNULL).returncode != 0:
            raise Failure(f"configuring preset {tc.preset} failed ({' '.join(cmd)}); "
                          "its errors are above")
    progress(f"building preset {tc.preset} in {rel}")
    cmd = ["cmake", "--build", bdir, "-j", jobs()]
    for t in TARGETS + ((PEAK_RSS,) if tc.preset == "host" else ()):
        cmd += ["--target", t]
    if subprocess.run(cmd, cwd=ROOT, stdout=subprocess.DEVNULL).returncode != 0:
        raise Failure(f"building preset {tc.preset} failed ({' '.join(cmd)}); its errors are above")


def fuzz_build_dir():
    base = os.environ.get("SWADM_BENCH_BUILD")
    return os.path.join(base or os.path.join(ROOT, "build"), FUZZ_PRESET)


def fuzz_missing():
    """What the fuzz target's build lacks here (program: package)."""
    missing = {p: pkg for p, pkg in FUZZ_NEEDS.items() if not shutil.which(p)}
    if not missing:
        runtime = subprocess.run(["clang", f"-print-file-name={FUZZ_RUNTIME[0]}"],
                                 capture_output=True, text=True).stdout.strip()
        if not os.path.isfile(runtime):
            missing[FUZZ_RUNTIME[0]] = FUZZ_RUNTIME[1]
    return missing


def build_fuzz():
    """Builds the fuzz target; False where it cannot be built here."""
    if fuzz_missing():
        unavailable(f"the fuzz target needs {package_list(fuzz_missing())}")
        return False
    bdir = fuzz_build_dir()
    steps = [["cmake", "--preset", FUZZ_PRESET, "-B", bdir],
             ["cmake", "--build", bdir, "-j", jobs(), "--target", FUZZ_TARGET]]
    progress(f"building the fuzz target (preset {FUZZ_PRESET})")
    for cmd in steps:
        if subprocess.run(cmd, cwd=ROOT, stdout=subprocess.DEVNULL).returncode != 0:
            raise Failure(f"{' '.join(cmd)} failed; its errors are above")
    return True


def report_path(args):
    return args.out or (None if args.quick else os.path.join(ROOT, "docs", "benchmarks.md"))


def outside(argv, out_path):
    missing = {t: pkg for t, pkg in TOOLS.items() if not shutil.which(t)}
    if missing:
        raise Failure("needs " + package_list(missing))
    prefix = namespace_prefix()
    handed = {}
    if out_path:
        # The report's folder goes through the path rule here, under the
        # machine's own user ids (a user namespace maps them inside), and
        # is handed down open.
        folder = paths.open_dir(os.path.dirname(os.path.abspath(out_path)), make=True)
        os.set_inheritable(folder, True)
        handed[OUT_DIR] = str(folder)
    built = []
    for tc in TOOLCHAINS:
        if tc.missing():
            unavailable(f"preset {tc.preset} needs {package_list(tc.missing())}")
        elif prepare(tc):
            build(tc)
            built.append(tc.preset)
    if build_fuzz():
        built.append(FUZZ_PRESET)
    progress("measuring in a fresh network namespace (" + " ".join(prefix[:-1]) + ")")
    env = dict(os.environ, **{IN_NETNS: ",".join(built)}, **handed)
    os.execvpe(prefix[0], prefix + [sys.executable, os.path.abspath(__file__)] + argv, env)


# ----------------------------------------------------------------- inside


def setup_namespace():
    subprocess.run(["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0-peer"],
                   check=True)
    if shutil.which("ethtool"):
        driver = subprocess.run(["ethtool", "-i", "eth0"], capture_output=True, text=True).stdout
        if "driver: veth" not in driver:
            raise Failure("eth0 in the benchmark's namespace is not a veth")


def binutils(bdir):
    """The build's own strip and size, as its configure wrote them down."""
    path = os.path.join(bdir, "bench", "binutils.txt")
    try:
        with open(path) as f:
            tools = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError as e:
        raise Failure(f"{e.filename}: {e.strerror} (configure {bdir} again)") from None
    if not tools.get("strip") or not tools.get("size"):
        raise Failure(f"{path} names no strip or no size (configure {bdir} again)")
    return tools["strip"], tools["size"]


def measure_toolchain(tc, launcher):
    bdir = tc.build_dir()
    strip_tool, size_tool = binutils(bdir)
    progress(f"measuring preset {tc.preset}" + (" under qemu-user" if tc.under_qemu else ""))
    rows = []
    for program, rel in IMAGES:
        path = os.path.join(bdir, rel)
        size = measure.sizes(path, size_tool, strip_tool)
        for c in COMMANDS:
            argv = [path, *c.words]
            if tc.under_qemu:
                calls, names, output = measure.syscalls_qemu(argv, tc.qemu)
                row = measure.Row(tc.preset, program, c.line, argv, size, calls, names,
                                  measure.instructions_qemu(argv, tc.qemu), output)
            else:
                calls, names, output = measure.syscalls_native(argv)
                row = measure.Row(tc.preset, program, c.line, argv, size, calls, names,
                                  measure.instructions_native(argv), output,
                                  rss=measure.peak_rss_kb(launcher, argv))
            rows.append(row)
    return rows


def measure_peer(name, package, args, launcher):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        unavailable(f"the peer {name} is missing (apt-get install {package})")
        return None
    argv = [path, *args]
    calls, names, output = measure.syscalls_native(argv)
    return measure.Row("host", name, " ".join(args), argv, measure.sizes(path, "size", "strip"),
                       calls, names, measure.instructions_native(argv), output,
                       rss=measure.peak_rss_kb(launcher, argv))


def baseline_finder(rows):
    """The baseline row that a row is compared with: the same toolchain and
    command; for the peers, the host baseline's first command."""
    baselines = {(r.toolchain, r.command): r for r in rows if r.program == "baseline"}

    def baseline_of(r):
        if r.program in PEERS:
            return baselines.get(("host", COMMANDS[0].line))
        return baselines.get((r.toolchain, r.command))
    return baseline_of


def fuzz_bounds(quick):
    runs, seconds = FUZZ_BOUNDS[quick]
    return f"N = {runs:,}, S = {seconds}"


def measure_fuzz(quick):
    """The fuzz target's speed from the seeds of the end-to-end table."""
    runs, seconds = FUZZ_BOUNDS[quick]
    progress(f"fuzzing from the seeds, {runs:,} inputs or {seconds} s")
    with tempfile.TemporaryDirectory() as seeds:
        subprocess.run([sys.executable, os.path.join(ROOT, "fuzz", "seed_corpus.py"), seeds],
                       check=True)
        made, per_second = measure.fuzz_speed(
            os.path.join(fuzz_build_dir(), "fuzz", FUZZ_TARGET), seeds,
            os.path.join(fuzz_build_dir(), "fuzz", "swadm.dict"), runs, seconds)
    return measure.FuzzRow(FUZZ_PRESET, FUZZ_TARGET, "", made, per_second)


def judge(rows, baseline_of):
    """Every image's verdicts, in the order of the rows and of its limits;
    a limit on the image itself is judged once, on its first command, and
    a limit on one command only on that command's rows."""
    verdicts = []
    for r in rows:
        if r.program == "baseline" or r.program in PEERS:
            continue
        for limit in limits.LIMITS[r.toolchain]:
            if not limits.applies(limit, r.command, COMMANDS[0].line):
                continue
            verdicts.append((r, limits.judge(limit, r, baseline_of(r))))
    return verdicts


def inside(args, built):
    out_path = report_path(args)
    setup_namespace()
    runs, warmup = (20, 3) if args.quick else (300, 30)
    launcher = os.path.join(TOOLCHAINS[0].build_dir(), "bench", PEAK_RSS)
    present = [tc for tc in TOOLCHAINS if tc.preset in built]
    rows = []
    for tc in present:
        rows += measure_toolchain(tc, launcher)
    progress("measuring the peers")
    for name, (package, peer_args) in PEERS.items():
        row = measure_peer(name, package, peer_args, launcher)
        if row:
            rows.append(row)

    native = [r for r in rows if r.rss is not None]
    progress(f"timing {len(native)} native runs with hyperfine ({runs} runs each)")
    times = measure.wall_times([(f"{r.toolchain} {r.program} {r.command}", r.argv)
                                for r in native], runs, warmup)
    for r in native:
        r.time = times.get(f"{r.toolchain} {r.program} {r.command}")

    fuzz = measure_fuzz(args.quick) if FUZZ_PRESET in built else None

    baseline_of = baseline_finder(rows)
    verdicts = judge(rows, baseline_of)
    if fuzz:
        verdicts += [(fuzz, limits.judge(limit, fuzz, None)) for limit in limits.FUZZ]
    expected = {c.line: c.expected for c in COMMANDS}
    checked = [r for r in rows if r.program not in PEERS]
    differing = [(r, table.compare(expected[r.command], table.Outcome(r.output.status, r.output.streams)))
                 for r in checked]
    differing = [(r, problems) for r, problems in differing if problems]

    left_out = [tc.preset for tc in TOOLCHAINS if tc not in present]
    left_out += [] if fuzz else ["the fuzz target"]
    left_out += [name for name in PEERS if not any(r.program == name for r in rows)]
    text = report.render(report.Results(present, left_out, COMMANDS, rows, baseline_of, verdicts,
                                        len(checked), differing, tuple(PEERS), runs, warmup,
                                        args.quick, fuzz, fuzz_bounds(args.quick)))
    print(text)
    if out_path:
        paths.write_file(int(os.environ[OUT_DIR]), os.path.basename(out_path), text)
        print(f"written to {os.path.relpath(out_path, ROOT)}", file=sys.stderr)
    for r, v in verdicts:
        if not v.met:
            run = "" if v.limit.figure.per_image else f" `{r.command}`"
            print(f"{ME}: {r.toolchain} {r.program}{run}: {v.limit.label()}: {v.words()}",
                  file=sys.stderr)
    for r, problems in differing:
        print(f"{ME}: {r.toolchain} {r.program} `{r.command}`: {'; '.join(problems)}",
              file=sys.stderr)
    failed = sum(1 for _, v in verdicts if not v.met) + len(differing)
    passed = len(verdicts) + len(checked) - failed
    sys.stderr.flush()
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


def main(argv):
    ap = Parser(prog=ME, allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter,
                description=__doc__.split("\n\n", 2)[2].strip())
    ap.add_argument("--quick", action="store_true", help="time fewer runs, write no file")
    ap.add_argument("--out", metavar="FILE",
                    help="where to write the report (default docs/benchmarks.md)")
    args = ap.parse_args(argv)
    try:
        if IN_NETNS not in os.environ:
            outside(argv, report_path(args))
        return inside(args, os.environ[IN_NETNS].split(","))
    except (Failure, measure.MeasureError, subprocess.CalledProcessError, OSError, paths.Refused) as e:
        print(f"{ME}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
