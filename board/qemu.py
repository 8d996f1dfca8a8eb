# SPDX-License-Identifier: GPL-2.0-only
"""The emulated board: a qemu-system Malta, one of the machines of
board/machines (NAME.machine: its emulator, CPU and byte order), with our
kernel, whose eth0 is the IP175C driver model, and a static /init that
runs the steps the host wrote and reports each result on the serial
console (board/init/board_init.cpp, board/console.py), both in the words
of board/init/board_protocol.h (board.protocol). /init loads the driver
model, a module built for the kernel, before the steps.

    Steps()                    the steps of one boot; each method adds one
                               step and returns its line number (a stream
                               or raw option /init does not know is a
                               ValueError); Steps.fault sets up a fault
                               (lab.faults) as the board makes it
    Board(args).boot(steps, files, module_params="", load_result=0)
                               boots once with the steps and the files
                               ({name in /: host path}), the driver model
                               loaded with module_params ("fail_init=2");
                               returns a Boot, whose problems say where the
                               load gave another result than load_result (0
                               or -errno)
    Boot.run(line, capture)    a run step's outcome: (lab.run.Result,
                               setup errors)
    Boot.requests(line)        a log step's requests, as the host models log
                               them, with the driver's result
    Boot.state(line), .raw(line), .ctl_ok(line), .reports(line)
    machine(name), MACHINES    a machine's facts ({"QEMU", "CPU", "BYTE_ORDER",
                               "CROSS"}), and the machines there are
    errno_numbers(machine(name))
                               its kernel's errno numbers by name, from its
                               cross compiler's <errno.h>
    arguments(doc), open_board(args)
                               the options every board check takes (the
                               kernel, its driver model, the initramfs tool,
                               /init, the machine), and the board they name (a
                               skip where it cannot boot)
    names_on_board(paths)      the name in the board's / of each image

The board's memory, its log and its raw answers are in its machine's byte
order (big or little); records are read in that order, and a record
that differs says so, naming one that is the expected record in the other
order. A boot whose console stays silent for STALL_S seconds is stopped
and reported as stalled (a kernel on the wrong qemu CPU hangs silently).

Statuses read as lab.run has them: the exit status, "signal N" or
"timeout"; streams under its keys (stdout, stderr, merged, terminal).
"""
import argparse
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from board import console, protocol
from board.protocol import REPORT as R
from board.protocol import STEP
from lab import abi, errnos, facts, faults, results
from lab import run as hrun
from lab import skip

RUN_TIMEOUT_MS = 10000
BOOT_TIMEOUT_S = 900
# No console output for this long: the boot has stalled. A run step's time
# limit is far shorter, and /init reports as it goes.
STALL_S = 180
# The unprivileged user that runs steps as nobody.
NOBODY = 65534
# The board makes no-socket with a limit on open files that leaves the tool
# its three streams and no socket: socket() fails with EMFILE.
NO_SOCKET_NOFILE = 3
# Report kinds of a run's streams, and the keys lab.run gives them.
STREAM_KEYS = {R.out: "stdout", R.err: "stderr", R.merged: "merged", R.terminal: "terminal"}


MACHINE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "machines")
MACHINES = tuple(sorted(n[:-len(".machine")] for n in os.listdir(MACHINE_DIR) if n.endswith(".machine")))
MACHINE_KEYS = ("QEMU", "CPU", "BYTE_ORDER", "CROSS")


def machine(name, folder=MACHINE_DIR):
    """A machine's facts from its KEY=VALUE lines; a file that lacks a key,
    holds another or an odd line, or names no byte order is a ValueError."""
    path = os.path.join(folder, name + ".machine")
    facts = {}
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            m = re.fullmatch(r"([A-Z_]+)=([A-Za-z0-9._+-]*)", line)
            if m and m.group(1) in MACHINE_KEYS and m.group(1) not in facts:
                facts[m.group(1)] = m.group(2)
            elif line and not line.startswith("#"):
                raise ValueError("%s:%d: not one KEY=VALUE of %s: %r"
                                 % (path, n, ", ".join(MACHINE_KEYS), line))
    missing = [k for k in MACHINE_KEYS if k not in facts]
    if missing or facts["BYTE_ORDER"] not in abi.BYTE_ORDERS:
        raise ValueError("%s: %s" % (path, "no " + ", ".join(missing) if missing else
                                     "BYTE_ORDER is neither big nor little"))
    return facts


def errno_numbers(facts_of_machine):
    """The board kernel's errno numbers for lab.errnos's names (MIPS numbers
    some differently from x86: EOPNOTSUPP is 122), as the machine's cross
    compiler defines them in <errno.h>; a name it lacks is a FactsError."""
    cc = facts_of_machine["CROSS"] + "gcc"
    numbers = facts.defines(cc, "errno.h")
    missing = [name for name in errnos.NAMES if name not in numbers]
    if missing:
        raise facts.FactsError("%s: <errno.h> defines no %s" % (cc, ", ".join(missing)))
    return {name: numbers[name] for name in errnos.NAMES}


# One entry of the driver's request log, as the board's memory holds it, in
# its byte order: the code, the interface name, the record's ten words, the
# result, and whether the record could not be read.
LOG_ENTRY = {"big": struct.Struct(">I16s10IiI"), "little": struct.Struct("<I16s10IiI")}


def log_entry(code, words, result, unreadable=False, name=b"eth0", order="big"):
    """The bytes of a log entry (words None: all zero)."""
    return LOG_ENTRY[order].pack(code, name, *(words or [0] * 10), result, int(unreadable))


def read_log_entry(data, order="big"):
    """A log entry as the host models log a request, with its result."""
    code, name, *rest = LOG_ENTRY[order].unpack(data)
    words, result, unreadable = rest[:10], rest[10], rest[11]
    return {"code": code, "name": name.split(b"\0")[0].decode("latin-1"),
            "words": None if unreadable else list(words), "result": result}


def words_hex(words, order):
    """Ten record words as the board's memory holds them, in its byte
    order."""
    return abi.record_bytes(words, order).hex()


def arg_word(data):
    return "x" + hrun.encode(data).hex()


def one_of(what, word, names):
    """word, if it is one of the protocol's names' words; else a
    ValueError before any boot."""
    if word not in protocol.words(names):
        raise ValueError("%s %r is not one of %s" % (what, word, ", ".join(protocol.words(names))))
    return word


class Steps:
    """The steps /init runs in one boot: numbered lines, in the words of
    board.protocol."""

    def __init__(self):
        self.lines = []

    def add(self, line):
        self.lines.append(line)
        return len(self.lines)

    def ctl(self, *words):
        return self.add(" ".join((STEP.ctl,) + words))

    def run(self, program, args, capture="separate", nofile=0, uid=0,
            timeout_ms=RUN_TIMEOUT_MS):
        argv = [program] + list(args)
        return self.add("%s %d %s %d %d %s" % (STEP.run, timeout_ms, one_of("streams", capture, protocol.STREAM),
                                               nofile, uid, " ".join(arg_word(a) for a in argv)))

    def log(self):
        return self.add(STEP.log)

    def state(self, piece=None, *between):
        return self.add(" ".join([STEP.state] + ([str(piece)] if piece else []) + list(between)))

    def raw(self, code, words, **options):
        """options: name, fd, memory (protocol.RAW_OPTION)."""
        for key in options:
            one_of("raw option", key, protocol.RAW_OPTION)
        one_of("fd", options.get("fd", protocol.RAW_FD.socket), protocol.RAW_FD)
        one_of("memory", options.get("memory", protocol.RAW_MEMORY.rw), protocol.RAW_MEMORY)
        opts = ["%s=%s" % kv for kv in sorted(options.items())]
        return self.add(" ".join([STEP.raw] + opts + [str(code)] + [str(w) for w in words]))

    def fault(self, fault, errno):
        """Sets up a fault (a lab.faults.Fault, or None) for the runs after
        it: a control step, or an open-file limit for the faults the board
        makes so. (the control step's line or None, the runs' nofile)."""
        if fault is None:
            return None, 0
        if faults.KINDS[fault.kind].reach == "NOFILE":
            return None, NO_SOCKET_NOFILE
        return self.ctl(fault.board_control(errno)), 0

    def text(self):
        return "".join(line + "\n" for line in self.lines)


def names_on_board(paths):
    """The name of each image in the board's /: its file name, with its
    folder's in front where two images share one (build/mips/swadm and
    build/mips-musl/swadm become mips-swadm and mips-musl-swadm)."""
    base = [os.path.basename(p) for p in paths]
    return {p: b if base.count(b) == 1 else
            os.path.basename(os.path.dirname(os.path.abspath(p))) + "-" + b
            for p, b in zip(paths, base)}


def run_status(payload):
    """A status report's payload as lab.run has a status: the exit status,
    "signal N", or the payload's word ("timeout")."""
    exited, signalled = protocol.STATUS.exit, protocol.STATUS.signal
    if payload.startswith(exited):
        return int(payload[len(exited):])
    if payload.startswith(signalled):
        return "signal " + payload[len(signalled):]
    return payload


class Boot:
    """What one boot reported, filed under the line of the step that gave each report."""

    def __init__(self, steps, problems, order):
        self.steps, self.problems, self.order = steps, problems, order

    def reports(self, line):
        return self.steps.get(line, [])

    def errors(self, line):
        return [bytes.fromhex(p).decode(errors="replace")
                for k, p in self.reports(line) if k == R.error]

    def ctl_ok(self, line):
        return (R.ctl, "0") in self.reports(line)

    def run(self, line, capture="separate"):
        streams, status = {k: b"" for k in hrun.KEYS.get(capture, ("stderr",))}, None
        for kind, payload in self.reports(line):
            if kind in STREAM_KEYS:
                key = STREAM_KEYS[kind]
                streams[key] = streams.get(key, b"") + bytes.fromhex(payload)
            elif kind == R.status:
                status = run_status(payload)
        return hrun.Result(status, streams), self.errors(line)

    def requests(self, line):
        """[{"code", "name", "words" (None: unreadable), "result"}, ...]"""
        return [read_log_entry(bytes.fromhex(p), self.order)
                for kind, p in self.reports(line) if kind == R.log]

    def state(self, line):
        texts = [bytes.fromhex(p).decode() for k, p in self.reports(line) if k == R.state]
        return texts[0] if len(texts) == 1 else None

    def raw(self, line):
        """(result, errno, record words after or None), or None."""
        got = [p.split(",") for k, p in self.reports(line) if k == R.raw]
        if len(got) != 1:
            return None
        ret, err, record = got[0]
        words = abi.record_words(bytes.fromhex(record), self.order) if record else None
        return int(ret), int(err), words


class Board:
    def __init__(self, args):
        self.kernel = args.kernel
        self.module = args.module
        self.gen_init_cpio = args.gen_init_cpio
        self.init = args.init
        self.facts = machine(args.machine)
        self.qemu = self.facts["QEMU"]
        self.cpu = self.facts["CPU"] or None
        self.order = self.facts["BYTE_ORDER"]
        self.stall_s = STALL_S

    def unavailable(self):
        """Why the board cannot boot here, or None."""
        if not shutil.which(self.qemu):
            return "%s not found (Debian package qemu-system-mips)" % self.qemu
        for what, path in (("kernel", self.kernel), ("driver model", self.module),
                           ("gen_init_cpio", self.gen_init_cpio), ("/init", self.init)):
            if not path or not os.path.isfile(path):
                return "no %s at %s" % (what, path)
        return None

    def initramfs(self, tmp, steps, files):
        """Writes the initramfs of a boot into tmp and returns its path.
        gen_init_cpio reads a list of whitespace-separated words and expands
        ${NAME} in them, so no host path goes into the list: each file is
        linked into tmp under a plain name, which the list gives relative
        to tmp."""
        with open(os.path.join(tmp, "steps"), "w", encoding="ascii") as f:
            f.write(steps.text())
        entries = ["dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1",
                   "file /init in0 0755 0 0", "file %s steps 0644 0 0" % protocol.STEPS_FILE,
                   "file %s module 0644 0 0" % protocol.MODULE]
        os.symlink(os.path.abspath(self.init), os.path.join(tmp, "in0"))
        os.symlink(os.path.abspath(self.module), os.path.join(tmp, "module"))
        for n, (name, path) in enumerate(files.items(), 1):
            if not re.fullmatch(r"[A-Za-z0-9._+-]+", name):
                raise ValueError("%r cannot be a file name on the board" % name)
            os.symlink(os.path.abspath(path), os.path.join(tmp, "in%d" % n))
            entries.append("file /%s in%d 0755 0 0" % (name, n))
        with open(os.path.join(tmp, "initramfs.list"), "w", encoding="ascii") as f:
            f.write("\n".join(entries) + "\n")
        initrd = os.path.join(tmp, "initramfs.cpio")
        with open(initrd, "wb") as f:
            subprocess.run([os.path.abspath(self.gen_init_cpio), "initramfs.list"],
                           stdout=f, check=True, cwd=tmp)
        return initrd

    def command(self, initrd, module_params=""):
        return ([self.qemu, "-M", "malta"] + (["-cpu", self.cpu] if self.cpu else [])
                + ["-m", "128", "-nic", "none", "-no-reboot",
                   "-vga", "none", "-display", "none", "-monitor", "none",
                   "-serial", "stdio", "-kernel", self.kernel, "-initrd", initrd,
                   "-append", "console=ttyS0 quiet panic=1"
                   + (" -- " + module_params if module_params else "")])

    def run_qemu(self, cmd):
        """Runs qemu and returns its console, and a problem line where it
        stalled (no output for stall_s seconds) or ran out of time."""
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        out, stopped = bytearray(), None
        start = last = time.monotonic()
        try:
            while True:
                now = time.monotonic()
                if now - last >= self.stall_s:
                    stopped = ("the board stalled: no console output for %d s (%s)"
                               % (self.stall_s, self.described()))
                    break
                if now - start >= BOOT_TIMEOUT_S:
                    stopped = "the board ran out of time: qemu stopped after %d s" % BOOT_TIMEOUT_S
                    break
                ready, _, _ = select.select([p.stdout], [], [], 1.0)
                if ready:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out += chunk
                    last = time.monotonic()
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
        return bytes(out), stopped

    def described(self):
        return "%s, CPU %s, kernel %s" % (self.qemu, self.cpu or "qemu's default", self.kernel)

    def boot(self, steps, files, module_params="", load_result=0):
        with tempfile.TemporaryDirectory(prefix="swadm-board-") as tmp:
            out, stopped = self.run_qemu(self.command(self.initramfs(tmp, steps, files),
                                                      module_params))
        reports, problems = console.parse(out)
        if stopped:
            problems.insert(0, stopped)
        steps = console.by_step(reports)
        for kind, payload in steps.get(0, []):
            if kind == R.error:
                problems.append("board: " + bytes.fromhex(payload).decode(errors="replace"))
        loads = [payload for kind, payload in steps.get(0, []) if kind == R.module]
        if loads != [str(load_result)]:
            problems.append("board: the driver model %s loaded with %r gave %s, expected %d"
                            % (self.module, module_params, " and ".join(loads) or "no result",
                               load_result))
        return Boot(steps, problems, self.order)


def add_options(ap, required=True):
    """The options that name a board (its kernel, initramfs tools and
    machine); required=False for a runner that may run elsewhere."""
    ap.add_argument("--kernel", required=required)
    ap.add_argument("--module", required=required, help="the driver model, built for that kernel")
    ap.add_argument("--gen-init-cpio", required=required)
    ap.add_argument("--init", required=required)
    ap.add_argument("--machine", choices=MACHINES, required=required,
                    default=None if required else MACHINES[0],
                    help="the emulated machine (board/machines): its qemu, CPU and byte order")


def arguments(doc):
    """The options of every board check; the caller adds its own."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_options(ap)
    return ap


def open_board(args):
    """The board the options name and its errno numbers; skips where it
    cannot boot."""
    try:
        board = Board(args)
    except (OSError, ValueError) as e:
        sys.exit("board: %s" % e)
    why = board.unavailable()
    if why:
        skip.skip("the emulated board cannot boot here: " + why)
    try:
        return board, errno_numbers(board.facts)
    except facts.FactsError as e:
        sys.exit("board: %s" % e)


def boot_problems(boot):
    """Checks that a boot's console can be trusted (lab.results); True
    if so."""
    return results.check("the board's console", boot.problems)
