#!/usr/bin/env python3
"""Boots the emulated board and checks what the shipped images do on it.

The board is qemu-system-mips's Malta with our kernel, whose eth0 is the
IP175C driver model; its /init runs a plan of steps and reports on the
serial console (see board/init/board_init.cpp and board/console.py).

  e2e          the end-to-end table (tests/e2e/cases.toml) on every --image:
               "none" cases with eth0 absent, without private codes, and
               refusing; "model" cases with the driver answering; then the
               board's own sequences (board/sequences.json: state across
               runs, the request records as the driver saw them); and every
               image must give the same reports as the first.
  conformance  the driver model's description (model/conformance.txt),
               issued as raw requests to the board's eth0.
  compare      command lines of --lines, run in order on the board and in
               order under the host models (--modelled, the tool linked with
               the in-process model, under --emulator; and --host-image under
               --sim, the host build's image and supervisor): the same bytes,
               statuses, requests and driver state after each line.

Exit status: 0 passed, 1 failed, 77 qemu-system-mips cannot run here (with
SWADM_NO_SKIP=1: 1 instead, so CI never passes without a boot).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console  # noqa: E402
# The test package: the table's reader, the request rules, the host models.
from harness import model as host_model, rules, run as harness_run, table  # noqa: E402

encode = harness_run.encode
request_rules = rules.problems


def table_cases(path):
    """The end-to-end table's expectations as this runner's cases: one per
    expectation, "none" ones for the failing driver modes, "model" ones
    with their faults, earlier runs, requests and state."""
    cases = []
    for case in table.load(path):
        for exp in case.expectations:
            c = {"name": exp.title, "args": case.args, "driver": exp.mode,
                 "status": exp.expected["status"], "stdout": exp.expected["stdout"],
                 "stderr": exp.expected["stderr"]}
            if "one_file" in exp.expected:
                c["merged"] = exp.expected["one_file"]
            if "terminal" in exp.expected:
                c["terminal"] = exp.expected["terminal"]
            if exp.mode == "model":
                faults = {"before": exp.before} if exp.before else {}
                kind = exp.fault.kind if exp.fault else None
                if kind == "no-socket":
                    faults["socket_fails"] = True
                elif kind == "fail":
                    faults["fail_errno"] = exp.fault.value
                elif kind == "answer":
                    faults["answer"] = exp.fault.value
                elif kind is not None:
                    faults[kind] = exp.fault.value
                if faults:
                    c["model"] = faults
                c["requests"] = exp.requests
                c["state_after"] = exp.state
            cases.append(c)
    return cases

SKIP = 77
RUN_TIMEOUT_MS = 10000
BOOT_TIMEOUT_S = 900
# Errno names to the board's numbers (MIPS numbers some differently from
# x86: EOPNOTSUPP is 122, ETIMEDOUT 145); filled from the kernel's headers.
ERRNO = {}
CODES = {35313, 35314}
# The "none" cases run in each of these: requests fail for real.
FAILING_MODES = ("absent", "nocodes", "refuse")


def load_errno(kernel_source):
    """Reads the errno names of the board's kernel: the generic base, then
    the MIPS list."""
    for rel in ("include/uapi/asm-generic/errno-base.h", "arch/mips/include/uapi/asm/errno.h"):
        with open(os.path.join(kernel_source, rel), encoding="ascii") as f:
            for line in f:
                m = re.match(r"#define\s+(E[A-Z0-9]+)\s+(\w+)", line)
                if m:
                    value = m.group(2)
                    ERRNO[m.group(1)] = int(value) if value.isdigit() else ERRNO[value]


def arg_word(data):
    return "x" + data.hex()


def words_hex(record_hex):
    return " ".join(record_hex[i:i + 8] for i in range(0, len(record_hex), 8))


def decode_log_entry(payload):
    """A 68-byte log entry: code, name[16], record[40], result, unreadable,
    big-endian words as the board wrote them."""
    b = bytes.fromhex(payload)
    return {
        "code": int.from_bytes(b[0:4], "big"),
        "name": b[4:20].split(b"\0")[0].decode("latin-1"),
        "record": b[20:60].hex(),
        "words": None if int.from_bytes(b[64:68], "big") else
                 [int.from_bytes(b[20 + 4 * i:24 + 4 * i], "big") for i in range(10)],
        "result": int.from_bytes(b[60:64], "big", signed=True),
    }


class Plan:
    """The board's plan: numbered lines, and what each unit of checks needs."""

    def __init__(self):
        self.lines = []

    def add(self, line):
        self.lines.append(line)
        return len(self.lines)

    def ctl(self, *words):
        return self.add("ctl " + " ".join(words))

    def run(self, program, args, streams="sep", nofile=0):
        argv = [encode(program)] + [encode(a) for a in args]
        streams = {"sep": "separate", "merged": "one-file", "term": "terminal"}[streams]
        return self.add("run %d %s %d 0 %s" % (RUN_TIMEOUT_MS, streams, nofile,
                                            " ".join(arg_word(a) for a in argv)))

    def log(self):
        return self.add("log")

    def state(self):
        return self.add("state")

    def raw(self, code, words):
        return self.add("raw %d %s" % (code, " ".join(str(w) for w in words)))

    def text(self):
        return "".join(line + "\n" for line in self.lines)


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

    def boot(self, plan, files):
        """Boots with /plan and files ({name in / : host path}); returns
        (console bytes, reports grouped by step, problems)."""
        with tempfile.TemporaryDirectory(prefix="swadm-board-") as tmp:
            plan_path = os.path.join(tmp, "plan")
            with open(plan_path, "w", encoding="ascii") as f:
                f.write(plan.text())
            entries = ["dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1",
                       "file /init %s 0755 0 0" % os.path.abspath(self.init),
                       "file /plan %s 0644 0 0" % plan_path]
            for name, path in files.items():
                entries.append("file /%s %s 0755 0 0" % (name, os.path.abspath(path)))
            listing = os.path.join(tmp, "initramfs.list")
            with open(listing, "w", encoding="ascii") as f:
                f.write("\n".join(entries) + "\n")
            initrd = os.path.join(tmp, "initramfs.cpio")
            with open(initrd, "wb") as f:
                subprocess.run([self.gen_init_cpio, listing], stdout=f, check=True)
            cmd = [self.qemu, "-M", "malta", "-m", "128", "-nic", "none", "-no-reboot",
                   "-vga", "none", "-display", "none", "-monitor", "none",
                   "-serial", "stdio", "-kernel", self.kernel, "-initrd", initrd,
                   "-append", "console=ttyS0 quiet panic=1"]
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
        return out, steps, problems


def run_result(reports):
    """The outcome of a run step: {"status", "stdout", "stderr", "both",
    "term"} with bytes, status an int, or a text for a signal or timeout."""
    r = {"stdout": b"", "stderr": b"", "both": b"", "term": b"", "status": None, "errors": []}
    names = {"stdout": "stdout", "stderr": "stderr", "one-file": "both", "terminal": "term"}
    for kind, payload in reports:
        if kind in names:
            r[names[kind]] += bytes.fromhex(payload)
        elif kind == "status":
            r["status"] = int(payload[5:]) if payload.startswith("exit:") else payload
        elif kind == "error":
            r["errors"].append(bytes.fromhex(payload).decode(errors="replace"))
    return r


def log_result(reports):
    return [decode_log_entry(p) for k, p in reports if k == "log"]


def ctl_ok(steps, line, problems, what):
    got = steps.get(line, [])
    if ("ctl", "0") not in got:
        problems.append("%s: driver control failed: %r" % (what, got))


def compare_run(r, case, problems, streams=("sep",)):
    """Compares a run's outcome with the expected status and bytes."""
    for e in r["errors"]:
        problems.append("runner: " + e)
    if r["status"] != case["status"]:
        problems.append("status %r, expected %r" % (r["status"], case["status"]))
    if "sep" in streams:
        for key in ("stdout", "stderr"):
            if r[key] != encode(case[key]):
                problems.append("%s %r, expected %r" % (key, r[key], encode(case[key])))
    if "merged" in streams and r["both"] != encode(case["merged"]):
        problems.append("one file %r, expected %r" % (r["both"], encode(case["merged"])))
    if "term" in streams and r["term"] != encode(case["terminal"]):
        problems.append("terminal %r, expected %r" % (r["term"], encode(case["terminal"])))


# Keys of a table case that the board reproduces; anything else is reported.
CASE_KEYS = {"name", "args", "driver", "status", "stdout", "stderr", "merged", "terminal",
             "model", "requests", "state_after"}
MODEL_KEYS = {"before", "answer", "socket_fails", "fail_errno"}
# A limit on open files that leaves the tool its three streams and no
# socket: socket() fails with EMFILE, as the host model's socket_fails.
NO_SOCKET_NOFILE = 3


def as_table_request(entry):
    return {"code": entry["code"], "name": entry["name"], "words": entry["words"]}


def unreproducible(case):
    """Keys of a case that the board cannot reproduce."""
    keys = set(case) - CASE_KEYS
    if case.get("driver", "none") not in ("none", "model"):
        keys.add("driver=" + case["driver"])
    keys |= {"model." + k for k in set(case.get("model", {})) - MODEL_KEYS}
    return sorted(keys)


def plan_model_case(plan, image, case):
    """Plans a "model" case for one image: for each way of collecting the
    streams, a fresh switch, the runs before, the faults, the run, its
    requests and the state after. Returns the judge."""
    faults = case.get("model", {})
    streams = [("sep", ("sep",))]
    if "merged" in case:
        streams.append(("merged", ("merged",)))
    if "terminal" in case:
        streams.append(("term", ("term",)))
    rounds = []
    for kind, checks in streams:
        ctls = [plan.ctl("reset")]
        before = [(words, plan.run("/" + image, words)) for words in faults.get("before", [])]
        ctls.append(plan.ctl("clear"))
        if "fail_errno" in faults:
            ctls.append(plan.ctl("fail", str(ERRNO[faults["fail_errno"]])))
        if "answer" in faults:
            ctls.append(plan.ctl("answer", str(faults["answer"])))
        nofile = NO_SOCKET_NOFILE if faults.get("socket_fails") else 0
        run = plan.run("/" + image, case["args"], kind, nofile)
        rounds.append((kind, checks, ctls, before, run, plan.log(), plan.state()))

    def judge(steps, problems):
        for kind, checks, ctls, before, run, log, state in rounds:
            for line in ctls:
                ctl_ok(steps, line, problems, "driver setup")
            for words, line in before:
                r = run_result(steps.get(line, []))
                if r["status"] != 0:
                    problems.append("before %r: status %r, stderr %r" % (words, r["status"], r["stderr"]))
            compare_run(run_result(steps.get(run, [])), case, problems, checks)
            requests = [as_table_request(e) for e in log_result(steps.get(log, []))]
            if requests != case["requests"]:
                problems.append("requests (%s) %r, expected %r" % (kind, requests, case["requests"]))
            problems.extend(request_rules(requests))
            if "state_after" in case:
                text = [bytes.fromhex(p).decode() for k, p in steps.get(state, []) if k == "state"]
                if text != [case["state_after"]]:
                    problems.append("state after (%s) %r, expected %r" % (kind, text, case["state_after"]))
    return judge


class Unit:
    """One checked thing on the board: what it planned and how to judge it."""

    def __init__(self, title, judge):
        self.title = title
        self.judge = judge


def plan_case(plan, image, case, mode):
    """Plans one table case for one image in one driver mode; returns the
    judge of its reports."""
    reset = plan.ctl("reset")
    setup = plan.ctl("mode", mode) if mode != "answer" else None
    runs = [(plan.run("/" + image, case["args"]), ("sep",))]
    if "merged" in case:
        runs.append((plan.run("/" + image, case["args"], "merged"), ("merged",)))
    if "terminal" in case:
        runs.append((plan.run("/" + image, case["args"], "term"), ("term",)))
    log = plan.log()

    def judge(steps, problems):
        ctl_ok(steps, reset, problems, "reset")
        if setup:
            ctl_ok(steps, setup, problems, "mode " + mode)
        for line, streams in runs:
            compare_run(run_result(steps.get(line, [])), case, problems, streams)
        entries = log_result(steps.get(log, []))
        if len(entries) > len(runs):
            problems.append("%d requests from %d runs" % (len(entries), len(runs)))
        for e in entries:
            if e["code"] not in CODES or e["name"] != "eth0":
                problems.append("request %r" % e)
            problems.extend(request_rules([as_table_request(e)]))
            if mode in ("absent", "nocodes"):
                problems.append("a request reached a driver without the codes: %r" % e)
            if mode == "refuse" and e["result"] != -ERRNO["EINVAL"]:
                problems.append("refused request answered %r" % e)
    return judge


def plan_sequence(plan, image, seq):
    """Plans a board sequence: runs in order on one driver state, each with
    the requests the driver must have seen."""
    lines = [plan.ctl("reset")]
    for word in seq.get("setup", []):
        lines.append(plan.ctl(*word.split()))
    runs = []
    for run in seq["runs"]:
        line = plan.run("/" + image, run["args"], nofile=run.get("nofile", 0))
        runs.append((run, line, plan.log(), plan.ctl("clear")))

    def judge(steps, problems):
        for line in lines:
            ctl_ok(steps, line, problems, "setup")
        for run, line, log, _ in runs:
            where = "run %r: " % run["args"]
            mine = []
            compare_run(run_result(steps.get(line, [])), run, mine)
            seen = log_result(steps.get(log, []))
            want = run["requests"]
            if len(seen) != len(want):
                mine.append("%d requests seen, expected %d: %r" % (len(seen), len(want), seen))
            for e, w in zip(seen, want):
                got = {"code": e["code"], "name": e["name"], "record": words_hex(e["record"]),
                       "result": e["result"]}
                exp = {"code": w["code"], "name": "eth0", "record": w["record"],
                       "result": w.get("result", 0)}
                if got != exp:
                    mine.append("request %r, expected %r" % (got, exp))
            problems.extend(where + p for p in mine)
    return judge


def observations(steps, lines):
    """Everything the board reported for these plan lines, for comparing
    two images."""
    return [steps.get(line, []) for line in lines]


def cmd_e2e(board, args):
    cases = table_cases(args.cases)
    with open(args.sequences, encoding="utf-8") as f:
        sequences = json.load(f)
    plan = Plan()
    files = {}
    units = {}  # image -> list of Unit
    spans = {}  # image -> list of (first line, last line) per unit
    notes = set()
    for path in args.image:
        image = os.path.basename(path)
        files[image] = path
        units[image], spans[image] = [], []

        def add(title, make):
            first = len(plan.lines) + 1
            judge = make()
            units[image].append(Unit(title, judge))
            spans[image].append(range(first, len(plan.lines) + 1))

        for case in cases:
            extra = unreproducible(case)
            if extra:
                notes.add("case %r: keys the board does not reproduce: %s"
                          % (case["name"], ", ".join(extra)))
                continue
            if case.get("driver", "none") == "none":
                for mode in FAILING_MODES:
                    add("%s [%s] %s" % (image, mode, case["name"]),
                        lambda c=case, m=mode: plan_case(plan, image, c, m))
            else:
                add("%s [model] %s" % (image, case["name"]),
                    lambda c=case: plan_model_case(plan, image, c))
        for seq in sequences:
            add("%s [board] %s" % (image, seq["name"]),
                lambda s=seq: plan_sequence(plan, image, s))

    # What the kernel answers in each mode, to show the mode is what it
    # says: no eth0, eth0 without private ioctls, a driver that refuses.
    mode_checks = [("answer", 0), ("refuse", ERRNO["EINVAL"]), ("nocodes", ERRNO["EOPNOTSUPP"]),
                   ("absent", ERRNO["ENODEV"])]
    mode_lines = [(mode, err, plan.ctl("mode", mode), plan.raw(35313, [4] + [0] * 9))
                  for mode, err in mode_checks]
    plan.ctl("reset")

    _, steps, problems = board.boot(plan, files)
    failures = 0
    for p in problems:
        print("FAIL board: " + p)
    for mode, err, ctl, raw in mode_lines:
        mine = []
        ctl_ok(steps, ctl, mine, "mode " + mode)
        got = [p.split(",")[:2] for k, p in steps.get(raw, []) if k == "raw"]
        if got != [["0" if err == 0 else "-1", str(err)]]:
            mine.append("Switch_Reset answered %r, expected errno %d" % (got, err))
        print("%-4s board [%s] the kernel's answer" % ("ok" if not mine else "FAIL", mode))
        for p in mine:
            print("     " + p)
        failures += bool(mine)
    for image, image_units in units.items():
        for unit in image_units:
            mine = []
            unit.judge(steps, mine)
            print("%-4s %s" % ("ok" if not mine else "FAIL", unit.title))
            for p in mine:
                print("     " + p)
            failures += bool(mine)
    # Every image must tell the same story as the first, report for report.
    images = list(units)
    for other in images[1:]:
        for i, (a, b) in enumerate(zip(spans[images[0]], spans[other])):
            first, second = observations(steps, a), observations(steps, b)
            if first != second:
                print("FAIL %s differs from %s in: %s" % (other, images[0], units[other][i].title))
                for x, y in zip(first, second):
                    if x != y:
                        print("     %r\n     %r" % (x, y))
                failures += 1
    for n in sorted(notes):
        print("NOTE " + n)
    total = sum(len(u) for u in units.values())
    print("%d of %d board checks failed" % (failures, total))
    return 1 if failures or problems or notes else 0


def parse_conformance(path):
    """Steps of the driver model's description: (line number, code, five
    words, expected result name, expected regvalue or None)."""
    steps = []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            left, right = line.split("->")
            words = [int(w, 0) for w in left.split()]
            want = right.split()
            steps.append((number, words[0], words[1:6], want[0],
                          int(want[1], 0) if len(want) > 1 else None))
    return steps


def cmd_conformance(board, args):
    table = parse_conformance(args.table)
    plan = Plan()
    reset = plan.ctl("reset")
    lines = [(step, plan.raw(step[1], step[2] + [0] * 5)) for step in table]
    _, steps, problems = board.boot(plan, {})
    ctl_ok(steps, reset, problems, "reset")
    failures = 0
    for p in problems:
        print("FAIL board: " + p)
    for (number, code, words, result, regvalue), line in lines:
        got = [p for k, p in steps.get(line, []) if k == "raw"]
        mine = []
        if len(got) != 1:
            mine.append("no answer: %r" % steps.get(line, []))
        else:
            ret, err, record = got[0].split(",")
            after = [int(record[i:i + 8], 16) for i in range(0, 80, 8)]
            want_err = 0 if result == "0" else ERRNO[result]
            if (int(ret) < 0) != (want_err != 0) or int(err) != want_err:
                mine.append("result %s errno %s, expected %s" % (ret, err, result))
            expected_after = list(words) + [0] * 5
            if regvalue is not None:
                expected_after[4] = regvalue
            if after != expected_after:
                mine.append("record after %r, expected %r" % (after, expected_after))
        if mine:
            failures += 1
            print("FAIL %s:%d" % (os.path.basename(args.table), number))
            for p in mine:
                print("     " + p)
    print("%d of %d steps of %s failed on the board" % (failures, len(lines), args.table))
    return 1 if failures or problems else 0


class HostModel:
    """Runs command lines in order against one host-side model of the
    driver, its state kept in a file: either an image linked with the
    in-process model (under an emulator), or an image under swadm-sim."""

    def __init__(self, title, via, prefix, image):
        self.title = title
        self.switch = host_model.Switch(via, prefix, image)

    def run(self, words):
        """(status, stdout, stderr, requests, state after) of one run."""
        argv, env = self.switch.command(words)
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
        return p.returncode, p.stdout, p.stderr, self.switch.requests(), self.switch.state()


def cmd_compare(board, args):
    with open(args.lines, encoding="utf-8") as f:
        command_lines = json.load(f)
    models = [HostModel("in-process model under qemu-user", "inproc",
                        args.emulator.split() if args.emulator else [], args.modelled)]
    missing = [p for p in (args.host_image, args.sim) if not p or not os.access(p, os.X_OK)]
    if missing:
        print("NOTE: no host image under swadm-sim (missing: %s); build the host preset first"
              % ", ".join(m or "?" for m in missing))
    else:
        models.append(HostModel("host image under swadm-sim", "sim", [args.sim], args.host_image))

    image = os.path.basename(args.image[0])
    plan = Plan()
    reset = plan.ctl("reset")
    lines = [(words, plan.run("/" + image, words), plan.log(), plan.state(), plan.ctl("clear"))
             for words in command_lines]
    _, steps, problems = board.boot(plan, {image: args.image[0]})
    ctl_ok(steps, reset, problems, "reset")
    for p in problems:
        print("FAIL board: " + p)
    failures = 0
    for words, run, log, state, _ in lines:
        r = run_result(steps.get(run, []))
        board_says = (r["status"], r["stdout"], r["stderr"],
                      [as_table_request(e) for e in log_result(steps.get(log, []))],
                      "".join(bytes.fromhex(p).decode() for k, p in steps.get(state, []) if k == "state"))
        mine = []
        for model in models:
            host_says = model.run(words)
            for what, x, y in zip(("status", "stdout", "stderr", "requests", "state"), board_says, host_says):
                if x != y:
                    mine.append("%s: board %r, %s %r" % (what, x, model.title, y))
        print("%-4s %r" % ("ok" if not mine else "FAIL", words))
        for p in mine:
            print("     " + p)
        failures += bool(mine)
    print("%d of %d command lines differ between the board and %s"
          % (failures, len(lines), " and ".join(m.title for m in models)))
    if missing and os.environ.get("SWADM_NO_SKIP") == "1":
        return 1
    return 1 if failures or problems else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--gen-init-cpio", required=True)
    ap.add_argument("--init", required=True)
    ap.add_argument("--qemu", default="qemu-system-mips")
    ap.add_argument("--kernel-source", required=True, help="the unpacked kernel tree (errno names)")
    sub = ap.add_subparsers(dest="what", required=True)
    e2e = sub.add_parser("e2e")
    e2e.add_argument("--image", action="append", required=True)
    e2e.add_argument("--cases", required=True)
    e2e.add_argument("--sequences", required=True)
    conf = sub.add_parser("conformance")
    conf.add_argument("--table", required=True)
    cmp_ = sub.add_parser("compare")
    cmp_.add_argument("--image", action="append", required=True)
    cmp_.add_argument("--lines", required=True)
    cmp_.add_argument("--modelled", required=True)
    cmp_.add_argument("--emulator", default="")
    cmp_.add_argument("--host-image", default="", help="the host build's swadm, run under --sim")
    cmp_.add_argument("--sim", default="", help="the host build's swadm-sim")
    args = ap.parse_args()

    if args.what == "e2e":
        try:
            table.load(args.cases)  # a broken table fails even where the board cannot boot
        except (table.TableError, OSError) as e:
            print("FAIL %s" % e)
            return 1
    board = Board(args)
    why = board.unavailable()
    if why:
        print("SKIP: the emulated board cannot boot here: " + why)
        return 1 if os.environ.get("SWADM_NO_SKIP") == "1" else SKIP
    load_errno(args.kernel_source)
    return {"e2e": cmd_e2e, "conformance": cmd_conformance, "compare": cmd_compare}[args.what](board, args)


if __name__ == "__main__":
    sys.exit(main())
