# SPDX-License-Identifier: GPL-2.0-only
"""The emulated board: qemu-system-mips's Malta with our kernel, whose eth0
is the IP175C driver model, and a static /init that runs a plan of steps and
reports each result on the serial console (board/init/board_init.cpp,
board/console.py).

    Plan()                     the steps of one boot; each method adds one
                               step and returns its line number
    Board(args).boot(plan, files, append="")
                               boots once with /plan, the files ({name in /:
                               host path}) and words added to the kernel's
                               command line; returns a Boot
    Boot.run(line, capture)    a run step's outcome: (harness.run.Result,
                               setup errors)
    Boot.requests(line)        a log step's requests, as the host models log
                               them, with the driver's result
    Boot.state(line), .raw(line), .ctl_ok(line), .reports(line)
    arguments(doc), open_board(args)
                               the options every board check takes, and the
                               board they name (a skip where it cannot boot)

Statuses read as harness.run has them: the exit status, "signal N" or
"timeout"; streams under its keys (stdout, stderr, one_file, terminal).
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import tempfile

import console
from harness import results
from harness import run as hrun
from harness import skip

RUN_TIMEOUT_MS = 10000
BOOT_TIMEOUT_S = 900
# The unprivileged user that runs steps as nobody.
NOBODY = 65534
# Report kinds of a run's streams, and the keys harness.run gives them.
STREAM_KEYS = {"stdout": "stdout", "stderr": "stderr", "one-file": "one_file",
               "terminal": "terminal"}


def load_errno(kernel_source):
    """The errno names of the board's kernel (MIPS numbers some differently
    from x86: EOPNOTSUPP is 122): the generic base, then the MIPS list."""
    numbers = {}
    for rel in ("include/uapi/asm-generic/errno-base.h", "arch/mips/include/uapi/asm/errno.h"):
        with open(os.path.join(kernel_source, rel), encoding="ascii") as f:
            for line in f:
                m = re.match(r"#define\s+(E[A-Z0-9]+)\s+(\w+)", line)
                if m:
                    value = m.group(2)
                    numbers[m.group(1)] = int(value) if value.isdigit() else numbers[value]
    return numbers


# One entry of the driver's request log, as the board's memory holds it
# (big-endian): the code, the interface name, the record's ten words, the
# result, and whether the record could not be read.
LOG_ENTRY = struct.Struct(">I16s10IiI")


def log_entry(code, words, result, unreadable=False, name=b"eth0"):
    """The bytes of a log entry (words None: all zero)."""
    return LOG_ENTRY.pack(code, name, *(words or [0] * 10), result, int(unreadable))


def read_log_entry(data):
    """A log entry as the host models log a request, with its result."""
    code, name, *rest = LOG_ENTRY.unpack(data)
    words, result, unreadable = rest[:10], rest[10], rest[11]
    return {"code": code, "name": name.split(b"\0")[0].decode("latin-1"),
            "words": None if unreadable else list(words), "result": result}


def words_hex(words):
    """Ten record words as the board's memory holds them (big-endian)."""
    return b"".join(w.to_bytes(4, "big") for w in words).hex()


def arg_word(data):
    return "x" + hrun.encode(data).hex()


class Plan:
    """The board's plan: numbered lines, in the language of /init."""

    def __init__(self):
        self.lines = []

    def add(self, line):
        self.lines.append(line)
        return len(self.lines)

    def ctl(self, *words):
        return self.add("ctl " + " ".join(words))

    def run(self, program, args, capture="separate", nofile=0, uid=0,
            timeout_ms=RUN_TIMEOUT_MS):
        argv = [program] + list(args)
        return self.add("run %d %s %d %d %s" % (timeout_ms, capture, nofile, uid,
                                               " ".join(arg_word(a) for a in argv)))

    def log(self):
        return self.add("log")

    def state(self, piece=None, *between):
        return self.add(" ".join(["state"] + ([str(piece)] if piece else []) + list(between)))

    def raw(self, code, words, **options):
        opts = ["%s=%s" % kv for kv in sorted(options.items())]
        return self.add(" ".join(["raw"] + opts + [str(code)] + [str(w) for w in words]))

    def text(self):
        return "".join(line + "\n" for line in self.lines)


class Boot:
    """What one boot reported, filed under the plan line of each report."""

    def __init__(self, steps, problems):
        self.steps, self.problems = steps, problems

    def reports(self, line):
        return self.steps.get(line, [])

    def errors(self, line):
        return [bytes.fromhex(p).decode(errors="replace")
                for k, p in self.reports(line) if k == "error"]

    def ctl_ok(self, line):
        return ("ctl", "0") in self.reports(line)

    def run(self, line, capture="separate"):
        streams, status = {k: b"" for k in hrun.KEYS.get(capture, ("stderr",))}, None
        for kind, payload in self.reports(line):
            if kind in STREAM_KEYS:
                key = STREAM_KEYS[kind]
                streams[key] = streams.get(key, b"") + bytes.fromhex(payload)
            elif kind == "status":
                status = (int(payload[5:]) if payload.startswith("exit:") else
                          "signal " + payload[7:] if payload.startswith("signal:") else payload)
        return hrun.Result(status, streams), self.errors(line)

    def requests(self, line):
        """[{"code", "name", "words" (None: unreadable), "result"}, ...]"""
        return [read_log_entry(bytes.fromhex(p)) for kind, p in self.reports(line) if kind == "log"]

    def state(self, line):
        texts = [bytes.fromhex(p).decode() for k, p in self.reports(line) if k == "state"]
        return texts[0] if len(texts) == 1 else None

    def raw(self, line):
        """(result, errno, record words after or None), or None."""
        got = [p.split(",") for k, p in self.reports(line) if k == "raw"]
        if len(got) != 1:
            return None
        ret, err, record = got[0]
        words = [int(record[i:i + 8], 16) for i in range(0, len(record), 8)] if record else None
        return int(ret), int(err), words


class Board:
    def __init__(self, args):
        self.kernel = args.kernel
        self.gen_init_cpio = args.gen_init_cpio
        self.init = args.init
        self.qemu = args.qemu

    def unavailable(self):
        """Why the board cannot boot here, or None."""
        if not shutil.which(self.qemu):
            return "%s not found (Debian package qemu-system-mips)" % self.qemu
        for what, path in (("kernel", self.kernel), ("gen_init_cpio", self.gen_init_cpio),
                           ("/init", self.init)):
            if not os.path.isfile(path):
                return "no %s at %s" % (what, path)
        return None

    def boot(self, plan, files, append=""):
        with tempfile.TemporaryDirectory(prefix="swadm-board-") as tmp:
            plan_path = os.path.join(tmp, "plan")
            with open(plan_path, "w", encoding="ascii") as f:
                f.write(plan.text())
            # gen_init_cpio reads each line as words and knows no quoting:
            # the host files are named by links in tmp, and it runs there.
            entries = ["dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1",
                       "file /init host-init 0755 0 0", "file /plan plan 0644 0 0"]
            os.symlink(os.path.abspath(self.init), os.path.join(tmp, "host-init"))
            for n, (name, path) in enumerate(files.items()):
                os.symlink(os.path.abspath(path), os.path.join(tmp, "host-%d" % n))
                entries.append("file /%s host-%d 0755 0 0" % (name, n))
            listing = os.path.join(tmp, "initramfs.list")
            with open(listing, "w", encoding="ascii") as f:
                f.write("\n".join(entries) + "\n")
            initrd = os.path.join(tmp, "initramfs.cpio")
            with open(initrd, "wb") as f:
                subprocess.run([self.gen_init_cpio, listing], stdout=f, check=True, cwd=tmp)
            cmd = [self.qemu, "-M", "malta", "-m", "128", "-nic", "none", "-no-reboot",
                   "-vga", "none", "-display", "none", "-monitor", "none",
                   "-serial", "stdio", "-kernel", self.kernel, "-initrd", initrd,
                   "-append", ("console=ttyS0 quiet panic=1 " + append).strip()]
            try:
                p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=BOOT_TIMEOUT_S)
                out = p.stdout
            except subprocess.TimeoutExpired as e:
                out = (e.stdout or b"") + b"\n[qemu killed after %d s]\n" % BOOT_TIMEOUT_S
        reports, problems = console.parse(out)
        steps = console.by_step(reports)
        for kind, payload in steps.get(0, []):
            if kind == "error":
                problems.append("board: " + bytes.fromhex(payload).decode(errors="replace"))
        return Boot(steps, problems)


def arguments(doc):
    """The options of every board check; the caller adds its own."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--gen-init-cpio", required=True)
    ap.add_argument("--init", required=True)
    ap.add_argument("--qemu", default="qemu-system-mips")
    ap.add_argument("--kernel-source", required=True, help="the unpacked kernel tree (errno names)")
    return ap


def open_board(args):
    """The board the options name and its errno numbers; skips where it
    cannot boot."""
    board = Board(args)
    why = board.unavailable()
    if why:
        skip.skip("the emulated board cannot boot here: " + why)
    return board, load_errno(args.kernel_source)


def boot_problems(boot):
    """Checks that a boot's console can be trusted (harness.results); True
    if so."""
    return results.check("the board's console", boot.problems)
