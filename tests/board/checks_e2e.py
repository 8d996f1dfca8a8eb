#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The end-to-end table (tests/e2e/cases.toml) and the board's own
sequences (tests/board/sequences.toml) on the emulated board, for every --image,
in one boot:

  none    each entry in every failing driver mode: eth0 absent, eth0
          without private codes, a driver that refuses; and once as an
          unprivileged user (the driver refuses a caller without
          CAP_NET_ADMIN), with the same failure lines and status
  model   each entry on the driver answering from power-on, with its
          fault and earlier command lines: streams, requests, state after
          (but for entries under a fault only the host models have)
  board   the sequences: runs in order on one driver state, with the
          request records as the driver saw them
and every image must give the same reports as the first.

Exit status: 0 passed, 1 failed, 77 the board cannot boot here (1 with
SWADM_NO_SKIP=1).
"""
import os
import sys

from board import qemu as emulated
from board import sequences as board_sequences
from lab import abi, faults, results, rules, table
from lab import run as hrun

FAILING_MODES = ("absent", "nocodes", "refuse")
# A limit on open files that leaves the tool its three streams and no
# socket: socket() fails with EMFILE, the board's no-socket (the fault the
# table says the board makes so).
NO_SOCKET_NOFILE = 3


def logged(request):
    """A request as the host models log it, without the driver's result."""
    return {k: request[k] for k in ("code", "name", "words")}


class FailingEntry:
    """A "none" entry in one failing driver mode, or once unprivileged on
    the driver that answers: the bytes and status of every capture, and
    what reached the driver."""

    def __init__(self, plan, image, case, exp, mode, errno):
        first = len(plan.lines) + 1
        self.setup = [plan.ctl("reset")] + ([plan.ctl("mode", mode)] if mode != "answer" else [])
        uid = emulated.NOBODY if mode == "answer" else 0
        captures = hrun.captures_of(exp.expected) if uid == 0 else ["separate"]
        self.runs = [(plan.run(image, case.args, c, uid=uid), c) for c in captures]
        self.log = plan.log()
        self.lines = range(first, len(plan.lines) + 1)
        self.expected = exp.expected
        # Nothing reaches a driver without eth0 or without private codes;
        # otherwise the case's request once per run, refused.
        self.refused = {"absent": None, "nocodes": None, "refuse": -errno["EINVAL"],
                        "answer": -errno["EPERM"]}[mode]
        self.reached = [case.request] * len(self.runs) if case.request and self.refused else []
        self.title = "%s [%s] %s" % (os.path.basename(image), "unprivileged" if uid else mode,
                                     exp.title)

    def problems(self, boot):
        found = ["driver setup failed: %r" % boot.reports(n) for n in self.setup if not boot.ctl_ok(n)]
        for line, capture in self.runs:
            result, errors = boot.run(line, capture)
            found += ["runner: " + e for e in errors] + hrun.compare(result, self.expected, capture)
        seen = boot.requests(self.log)
        found += emulated.requests_problems("requests", [logged(r) for r in seen], self.reached,
                                            boot.order)
        found += ["answered %r, expected %r" % (r, self.refused) for r in seen
                  if r["result"] != self.refused]
        for r in seen:
            found += rules.problems([logged(r)])
        return found


class ModelEntry:
    """A "model" entry on the driver that answers, from power-on, once per
    capture: earlier runs, the fault, the run, its requests and the state."""

    def __init__(self, plan, image, case, exp, errno):
        first = len(plan.lines) + 1
        self.exp = exp
        self.rounds = []
        for capture in hrun.captures_of(exp.expected):
            setup = [plan.ctl("reset")]
            before = [(words, plan.run(image, words)) for words in exp.before]
            setup.append(plan.ctl("clear"))
            nofile = 0
            if exp.fault is not None and faults.KINDS[exp.fault.kind].reach == "NOFILE":
                nofile = NO_SOCKET_NOFILE
            elif exp.fault is not None:
                setup.append(plan.ctl(exp.fault.board_control(errno)))
            run = plan.run(image, case.args, capture, nofile)
            self.rounds.append((capture, setup, before, run, plan.log(), plan.state()))
        self.lines = range(first, len(plan.lines) + 1)
        self.title = "%s [model] %s" % (os.path.basename(image), exp.title)

    def problems(self, boot):
        found = []
        for capture, setup, before, run, log, state in self.rounds:
            found += ["driver setup failed: %r" % boot.reports(n) for n in setup if not boot.ctl_ok(n)]
            for words, line in before:
                result, errors = boot.run(line)
                if result.status != 0 or errors:
                    found.append("before %r: status %r, stderr %r %s"
                                 % (words, result.status, result.streams["stderr"], errors))
            result, errors = boot.run(run, capture)
            found += ["runner: " + e for e in errors] + hrun.compare(result, self.exp.expected, capture)
            requests = [logged(r) for r in boot.requests(log)]
            found += emulated.requests_problems("requests (%s)" % capture, requests,
                                                self.exp.requests, boot.order)
            found += rules.problems(requests)
            if boot.state(state) != self.exp.state:
                found.append("state after (%s) %r, expected %r" % (capture, boot.state(state),
                                                                   self.exp.state))
        return found


class BoardSequence:
    """A board sequence: runs in order on one driver state, each with the
    requests the driver saw."""

    def __init__(self, plan, image, seq, errno):
        first = len(plan.lines) + 1
        self.setup = [plan.ctl("reset")] + [plan.ctl(words) for words in seq.setup]
        if seq.fault is not None:
            self.setup.append(plan.ctl(seq.fault.board_control(errno)))
        self.runs = []
        for r in seq.runs:
            want = [{"code": abi.CODES[q.code], "name": "eth0", "record": q.words,
                     "result": -errno[q.result] if isinstance(q.result, str) else q.result}
                    for q in r.requests]
            self.runs.append((r, plan.run(image, r.args, nofile=r.nofile), plan.log(), want))
            plan.ctl("clear")
        self.lines = range(first, len(plan.lines) + 1)
        self.title = "%s [board] %s" % (os.path.basename(image), seq.name)

    def problems(self, boot):
        found = ["setup failed: %r" % boot.reports(n) for n in self.setup if not boot.ctl_ok(n)]
        for r, line, log, want in self.runs:
            result, errors = boot.run(line)
            of_run = ["runner: " + e for e in errors] + hrun.compare(result, r.expected)
            seen = [{"code": e["code"], "name": e["name"], "record": e["words"], "result": e["result"]}
                    for e in boot.requests(log)]
            of_run += emulated.requests_problems("requests", seen, want, boot.order)
            found += ["run %r: %s" % (r.args, p) for p in of_run]
        return found


class KernelAnswer:
    """What the kernel answers in one driver mode, to show the mode is what
    it says: no eth0, eth0 without private ioctls, a driver that refuses."""

    def __init__(self, plan, mode, err):
        self.ctl = plan.ctl("mode", mode)
        self.raw = plan.raw(abi.CODES["SIOCSVLANPORT"], abi.record("Switch_Reset"))
        self.err = err
        self.lines = [self.ctl, self.raw]
        self.title = "board [%s] the kernel's answer" % mode

    def problems(self, boot):
        got = boot.raw(self.raw)
        found = [] if boot.ctl_ok(self.ctl) else ["mode setup failed: %r" % boot.reports(self.ctl)]
        if got is None or got[:2] != (0 if self.err == 0 else -1, self.err):
            found.append("Switch_Reset answered %r, expected errno %d" % (got, self.err))
        return found


def names_on_board(paths):
    """The name of each image in the board's /: its file name, with its
    folder's in front where two images share one (build/mips/swadm and
    build/mips-musl/swadm become mips-swadm and mips-musl-swadm)."""
    base = [os.path.basename(p) for p in paths]
    return {p: b if base.count(b) == 1 else
            os.path.basename(os.path.dirname(os.path.abspath(p))) + "-" + b
            for p, b in zip(paths, base)}


def main():
    ap = emulated.arguments(__doc__)
    ap.add_argument("--image", action="append", required=True)
    ap.add_argument("--cases", default=table.TABLE)
    ap.add_argument("--sequences", help="the board's sequences (tests/board/sequences.toml)")
    ap.add_argument("--planted", action="store_true",
                    help="the table is wrong on purpose: pass only if every one of its checks fails")
    args = ap.parse_args()
    # A broken table fails even where the board cannot boot.
    try:
        cases = table.load(args.cases)
        seqs = board_sequences.load(args.sequences) if args.sequences else []
    except (table.TableError, board_sequences.SequenceError, OSError) as e:
        results.check("the tables can be read", [str(e)])
        return results.close()
    board, errno = emulated.open_board(args)

    plan = emulated.Plan()
    names = names_on_board(args.image)
    if not results.check("each image has a name of its own on the board",
                         [] if len(set(names.values())) == len(names) else [", ".join(args.image)]):
        return results.close()
    checks = {}
    for path in args.image:
        image = "/" + names[path]
        of_image = []
        for case, exp in table.expectations(cases, "none"):
            of_image += [FailingEntry(plan, image, case, exp, m, errno)
                         for m in FAILING_MODES + ("answer",)]
        # An entry under a fault only the host models have is theirs alone.
        of_image += [ModelEntry(plan, image, case, exp, errno)
                     for case, exp in table.expectations(cases, "model")
                     if exp.fault is None or exp.fault.on_board()]
        of_image += [BoardSequence(plan, image, s, errno) for s in seqs]
        checks[path] = of_image
    modes = [KernelAnswer(plan, mode, err) for mode, err in
             (("answer", 0), ("refuse", errno["EINVAL"]), ("nocodes", errno["EOPNOTSUPP"]),
              ("absent", errno["ENODEV"]))]
    plan.ctl("reset")

    boot = board.boot(plan, {name: path for path, name in names.items()})
    emulated.boot_problems(boot)
    for check in modes:
        results.check(check.title, check.problems(boot))
    for check in [c for of_image in checks.values() for c in of_image]:
        problems = check.problems(boot)
        results.check(check.title, results.planted(problems) if args.planted else problems)
    # Every image must tell the same story as the first, report for report.
    first, *others = args.image
    for other in others:
        for a, b in zip(checks[first], checks[other]):
            if [boot.reports(n) for n in a.lines] != [boot.reports(n) for n in b.lines]:
                results.check("%s reports as %s: %s" % (other, first, b.title), ["the reports differ"])
    return results.close()

if __name__ == "__main__":
    sys.exit(main())
