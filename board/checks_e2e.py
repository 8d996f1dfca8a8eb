#!/usr/bin/env python3
"""The end-to-end table (tests/e2e/cases.toml) and the board's own
sequences (board/sequences.toml) on the emulated board, for every --image,
in one boot:

  none    each entry in every failing driver mode: eth0 absent, eth0
          without private codes, a driver that refuses; and once as an
          unprivileged user (the driver refuses a caller without
          CAP_NET_ADMIN), with the same failure lines and status
  model   each entry on the driver answering from power-on, with its
          fault and earlier command lines: streams, requests, state after
  board   the sequences: runs in order on one driver state, with the
          request records as the driver saw them
and every image must give the same reports as the first.

Exit status: 0 passed, 1 failed, 77 the board cannot boot here (1 with
SWADM_NO_SKIP=1).
"""
import os
import sys

import board as emulated
import sequences as board_sequences
from harness import abi, rules, table
from harness import run as hrun

FAILING_MODES = ("absent", "nocodes", "refuse")
# A limit on open files that leaves the tool its three streams and no
# socket: socket() fails with EMFILE, the board's no-socket.
NO_SOCKET_NOFILE = 3


def logged(request):
    """A request as the host models log it, without the driver's result."""
    return {k: request[k] for k in ("code", "name", "words")}


class Unit:
    """One checked thing: its title, the plan lines it owns, and how its
    reports are judged (a function of the boot, returning problems)."""

    def __init__(self, title, lines, check):
        self.title, self.lines, self.check = title, lines, check


def failing_unit(plan, image, case, exp, mode, errno):
    first = len(plan.lines) + 1
    setup = [plan.ctl("reset")] + ([plan.ctl("mode", mode)] if mode != "answer" else [])
    uid = emulated.NOBODY if mode == "answer" else 0
    captures = hrun.captures_of(exp.expected) if uid == 0 else ["separate"]
    runs = [(plan.run(image, case.args, c, uid=uid), c) for c in captures]
    log = plan.log()
    # What reaches the driver: nothing without eth0 or without private
    # codes; otherwise the case's request once per run, refused.
    refused = {"absent": None, "nocodes": None, "refuse": -errno["EINVAL"],
               "answer": -errno["EPERM"]}[mode]
    reached = [case.request] * len(runs) if case.request and refused else []

    def check(boot):
        problems = ["driver setup failed: %r" % boot.reports(n) for n in setup if not boot.ctl_ok(n)]
        for line, capture in runs:
            result, errors = boot.run(line, capture)
            problems += ["runner: " + e for e in errors] + hrun.compare(result, exp.expected, capture)
        seen = boot.requests(log)
        if [logged(r) for r in seen] != reached:
            problems.append("requests %r, expected %r" % (seen, reached))
        problems += ["answered %r, expected %r" % (r, refused) for r in seen if r["result"] != refused]
        for r in seen:
            problems += rules.problems([logged(r)])
        return problems

    title = "%s [%s] %s" % (os.path.basename(image), "unprivileged" if uid else mode, exp.title)
    return Unit(title, range(first, len(plan.lines) + 1), check)


def model_unit(plan, image, exp, case, errno):
    first = len(plan.lines) + 1
    rounds = []
    for capture in hrun.captures_of(exp.expected):
        setup = [plan.ctl("reset")]
        before = [(words, plan.run(image, words)) for words in exp.before]
        setup.append(plan.ctl("clear"))
        nofile = 0
        if exp.fault is not None and exp.fault.kind == "no-socket":
            nofile = NO_SOCKET_NOFILE
        elif exp.fault is not None:
            setup.append(plan.ctl(exp.fault.board_control(errno)))
        run = plan.run(image, case.args, capture, nofile)
        rounds.append((capture, setup, before, run, plan.log(), plan.state()))

    def check(boot):
        problems = []
        for capture, setup, before, run, log, state in rounds:
            problems += ["driver setup failed: %r" % boot.reports(n) for n in setup if not boot.ctl_ok(n)]
            for words, line in before:
                result, errors = boot.run(line)
                if result.status != 0 or errors:
                    problems.append("before %r: status %r, stderr %r %s"
                                    % (words, result.status, result.streams["stderr"], errors))
            result, errors = boot.run(run, capture)
            problems += ["runner: " + e for e in errors] + hrun.compare(result, exp.expected, capture)
            requests = [logged(r) for r in boot.requests(log)]
            if requests != exp.requests:
                problems.append("requests (%s) %r, expected %r" % (capture, requests, exp.requests))
            problems += rules.problems(requests)
            if boot.state(state) != exp.state:
                problems.append("state after (%s) %r, expected %r" % (capture, boot.state(state), exp.state))
        return problems

    title = "%s [model] %s" % (os.path.basename(image), exp.title)
    return Unit(title, range(first, len(plan.lines) + 1), check)


def sequence_unit(plan, image, seq, errno):
    first = len(plan.lines) + 1
    setup = [plan.ctl("reset")] + [plan.ctl(words) for words in seq.setup]
    if seq.fault is not None:
        setup.append(plan.ctl(seq.fault.board_control(errno)))
    runs = []
    for r in seq.runs:
        runs.append((r, plan.run(image, r.args, nofile=r.nofile), plan.log()))
        plan.ctl("clear")

    def check(boot):
        problems = ["setup failed: %r" % boot.reports(n) for n in setup if not boot.ctl_ok(n)]
        for r, line, log in runs:
            result, errors = boot.run(line)
            found = ["runner: " + e for e in errors] + hrun.compare(result, r.expected)
            seen = [{"code": e["code"], "name": e["name"], "record": e["words"], "result": e["result"]}
                    for e in boot.requests(log)]
            want = [{"code": abi.CODES[q.code], "name": "eth0", "record": q.words,
                     "result": -errno[q.result] if isinstance(q.result, str) else q.result}
                    for q in r.requests]
            if seen != want:
                found.append("requests %r, expected %r" % (seen, want))
            problems += ["run %r: %s" % (r.args, p) for p in found]
        return problems

    title = "%s [board] %s" % (os.path.basename(image), seq.name)
    return Unit(title, range(first, len(plan.lines) + 1), check)


def mode_units(plan, errno):
    """What the kernel answers in each mode, to show the mode is what it
    says: no eth0, eth0 without private ioctls, a driver that refuses."""
    units = []
    reset = abi.record("Switch_Reset")
    for mode, err in (("answer", 0), ("refuse", errno["EINVAL"]), ("nocodes", errno["EOPNOTSUPP"]),
                      ("absent", errno["ENODEV"])):
        ctl, raw = plan.ctl("mode", mode), plan.raw(abi.CODES["SIOCSVLANPORT"], reset)

        def check(boot, ctl=ctl, raw=raw, err=err):
            got = boot.raw(raw)
            problems = [] if boot.ctl_ok(ctl) else ["mode setup failed: %r" % boot.reports(ctl)]
            if got is None or got[:2] != (0 if err == 0 else -1, err):
                problems.append("Switch_Reset answered %r, expected errno %d" % (got, err))
            return problems
        units.append(Unit("board [%s] the kernel's answer" % mode, [ctl, raw], check))
    plan.ctl("reset")
    return units


def main():
    ap = emulated.arguments(__doc__)
    ap.add_argument("--image", action="append", required=True)
    ap.add_argument("--cases", default=table.TABLE)
    ap.add_argument("--sequences", help="the board's sequences (board/sequences.toml)")
    ap.add_argument("--planted", action="store_true",
                    help="the table is wrong on purpose: pass only if every one of its checks fails")
    args = ap.parse_args()
    # A broken table fails even where the board cannot boot.
    try:
        cases = table.load(args.cases)
        seqs = board_sequences.load(args.sequences) if args.sequences else []
    except (table.TableError, board_sequences.SequenceError, OSError) as e:
        print("FAIL %s" % e)
        return 1
    board, errno = emulated.open_board(args)

    plan = emulated.Plan()
    units = {}
    for path in args.image:
        image = "/" + os.path.basename(path)
        mine = []
        for case, exp in table.expectations(cases, "none"):
            mine += [failing_unit(plan, image, case, exp, m, errno) for m in FAILING_MODES]
            mine.append(failing_unit(plan, image, case, exp, "answer", errno))
        mine += [model_unit(plan, image, exp, case, errno)
                 for case, exp in table.expectations(cases, "model")]
        mine += [sequence_unit(plan, image, s, errno) for s in seqs]
        units[path] = mine
    modes = mode_units(plan, errno)

    boot = board.boot(plan, {os.path.basename(p): p for p in args.image})
    failures = 0 if emulated.boot_problems(boot) else 1
    for unit in modes:
        failures += not emulated.verdict(unit.title, unit.check(boot))
    table_failures = 0
    for unit in [u for mine in units.values() for u in mine]:
        table_failures += not emulated.verdict(unit.title, unit.check(boot))
    # Every image must tell the same story as the first, report for report.
    first, *others = args.image
    for other in others:
        for a, b in zip(units[first], units[other]):
            if [boot.reports(n) for n in a.lines] != [boot.reports(n) for n in b.lines]:
                failures += not emulated.verdict("%s reports as %s: %s" % (other, first, b.title),
                                                 ["the reports differ"])
    total = sum(len(u) for u in units.values())
    if args.planted:
        print("%d of %d planted wrong expectations reported" % (table_failures, total))
        return 1 if failures or table_failures != total else 0
    failures += table_failures
    print("%d of %d board checks failed" % (failures, total + len(modes)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
