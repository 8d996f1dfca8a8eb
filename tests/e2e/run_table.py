#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Runs the table (tests/e2e/cases.toml, lab.table) against swadm images,
where they run (--where) and with what the driver does there (--driver,
lab.table.DRIVERS). A private request must never reach the host's own
interfaces, so every place is one it cannot leave:

  where   driver    the place
  netns   absent    a fresh network namespace, without eth0
  veth    other     a fresh network namespace whose eth0 is a veth: another
                    driver, which knows no private codes
  qemu    refuse    qemu-user (--emulator), which refuses device-private
                    ioctls
  sim     model     under swadm-sim (--sim), the driver model answering
  inproc  model     an image linked with the in-process model
                    (swadm-inproc), directly or under --emulator
  board   each      the emulated board on a machine (the board's options),
                    the mode set through the driver's control file

A driver where the request fails is held to each case's refused
expectation, the model to its model entries, each on a switch just powered
on: the earlier lines, the fault, the run under each capture it gives bytes
for; then its requests and the state after. Under swadm-sim the edge cases
run too. On the board, refuse also runs the refused expectations as the
user nobody on the modelled driver (which refuses a caller without
CAP_NET_ADMIN), each mode shows the kernel's answer to a raw request, and
the sequences run under their driver. Every --image runs in one boot there,
and each must give the same reports as the first.

  --same-as WHERE:IMAGE   (board, model) instead, the table's compare lines
                          on the board and on IMAGE under the host model
                          WHERE (sim or inproc): the same answer to each

Exit status: 0 everything held, 1 something did not or the table is
broken, 77 the place cannot be set up here (lab.skip).
"""
import argparse
import os
import subprocess
import sys
from dataclasses import dataclass

from board import qemu as emulated
from lab import abi, model, netns, results, run, skip, table

# Where an image runs, and what the driver does there.
PLACES = {"netns": ("absent",), "veth": ("other",), "qemu": ("refuse",),
          "sim": ("model",), "inproc": ("model",), "board": table.DRIVERS}
VETH = 'ip link add eth0 type veth peer name swadm-peer >/dev/null || exit 125; exec "$0" "$@"'
# The kernel's answer to a raw request in each mode of the board's driver.
KERNEL_ANSWER = {"model": None, "refuse": "EINVAL", "other": "EOPNOTSUPP", "absent": "ENODEV"}
# How the board's driver refuses a case's request in a refused run (None:
# the request never reaches it).
REFUSAL = {"absent": None, "other": None, "refuse": "EINVAL", "model": "EPERM"}


@dataclass
class Check:
    title: str
    problems: object  # boot (None on the host) -> [problem]
    lines: range = range(0)  # its lines of the board's steps


def outcome(result, requests=None, state=None):
    return table.Outcome(result.status, result.streams, requests, state)


def host_prefix(where, args):
    """The argv prefix of a place on the host; a skip where it cannot be
    set up here."""
    if where in ("qemu", "inproc"):
        prefix = run.emulator_prefix(args.emulator)
        if prefix is None or (where == "qemu" and not prefix):
            skip.skip("emulator %r not found" % args.emulator)
        return prefix
    if where == "sim":
        why = model.sim_unusable(args.sim)
        if why:
            skip.skip(why)
        return [args.sim]
    prefix, why = netns.prefix()
    if prefix is None:
        skip.skip(why)
    if where == "veth":
        probe = subprocess.run(prefix + ["sh", "-c", VETH, "true"], capture_output=True)
        if probe.returncode != 0:
            skip.skip("cannot create a veth named eth0: " + probe.stderr.decode(errors="replace").strip())
        prefix = prefix + ["sh", "-c", VETH]
    return prefix


def on_model(where, prefix, image, case, exp, capture):
    found = []
    with model.Switch(where, prefix, image) as switch:
        for words in exp.before:
            argv, env = switch.command(words, log=False)
            r = run.run(argv, "separate", env)
            if r.status != 0:
                found.append("before %s: status %r, stderr %r" % (table.line(words), r.status,
                                                                   r.streams["stderr"]))
        argv, env = switch.command(case.args, exp.fault)
        got = outcome(run.run(argv, capture, env), switch.requests(), switch.state())
    return found + table.compare(exp.outcome(capture, list(exp.requests), exp.state), got)


def on_edge_case(sim, image, row):
    # swadm-sim runs lab/exec_with.py, which sets up the descriptors in the
    # process that becomes the image.
    exec_with = [model.EXEC_WITH]
    for stream in ("stdout", "stderr"):
        if getattr(row.fds, stream):
            exec_with += ["--" + stream, getattr(row.fds, stream)]
    exec_with += [] if row.argv else ["--no-argv"]
    with model.Switch("sim", [sim], sys.executable) as switch:
        argv, env = switch.command(exec_with + ["--", image, "swadm"] + list(row.args), row.fault)
        got = outcome(run.run(argv, "separate", env), switch.requests())
    return table.compare(row.outcome, got)


def host_checks(where, prefix, image, tbl):
    name = os.path.basename(image)
    if where not in model.WHERE:
        return [Check("%s %s (%s)" % (name, exp.title, c), lambda boot, a=case.args, e=exp, c=c:
                      table.compare(e.outcome(c), outcome(run.run(prefix + [image] + list(a), c))))
                for case, exp in tbl.expectations("refused") for c in exp.captures]
    checks = [Check("%s %s (%s)" % (name, exp.title, c),
                    lambda boot, case=case, exp=exp, c=c: on_model(where, prefix, image, case, exp, c))
              for case, exp in tbl.expectations("model") for c in exp.captures]
    if where == "sim":
        checks += [Check("%s [edge case] %s" % (name, e.name),
                         lambda boot, e=e: on_edge_case(prefix[0], image, e))
                   for e in tbl.edge_case]
    return checks


def ran(boot, line, capture="separate"):
    """A run step's outcome and the problems of its setup on the board."""
    result, errors = boot.run(line, capture)
    return result, ["runner: " + e for e in errors]


def setup_problems(boot, lines):
    return ["driver setup failed: %r" % boot.reports(n) for n in lines if n and not boot.ctl_ok(n)]


def since(steps, first):
    """The lines of the steps from first on: a check's share of the boot."""
    return range(first, len(steps.lines) + 1)


def board_refused(steps, image, case, exp, mode, capture, errno, uid=0):
    first = len(steps.lines) + 1
    setup = [steps.ctl("reset"), steps.ctl("mode", mode)]
    line, log = steps.run(image, case.args, capture, uid=uid), steps.log()
    refusal = REFUSAL[mode] and -errno[REFUSAL[mode]]
    sent = [dict(case.request.logged, result=refusal)] if case.request and refusal else []

    def problems(boot):
        result, found = ran(boot, line, capture)
        return setup_problems(boot, setup) + found + table.compare(
            exp.outcome(capture, sent), outcome(result, boot.requests(log)), boot.order)
    who = mode if uid == 0 else "%s, as nobody" % mode
    return Check("%s [%s] %s (%s)" % (image[1:], who, exp.title, capture), problems, since(steps, first))


def board_model(steps, image, case, exp, capture, errno):
    first = len(steps.lines) + 1
    setup = [steps.ctl("reset")]
    before = [(words, steps.run(image, words)) for words in exp.before]
    setup.append(steps.ctl("clear"))
    fault, nofile = steps.fault(exp.fault, errno)
    setup.append(fault)
    line, log, state = steps.run(image, case.args, capture, nofile), steps.log(), steps.state()

    def problems(boot):
        found = setup_problems(boot, setup)
        for words, n in before:
            r, errors = ran(boot, n)
            if r.status != 0 or errors:
                found.append("before %s: status %r, stderr %r %s" % (table.line(words), r.status,
                                                                   r.streams["stderr"], errors))
        result, errors = ran(boot, line, capture)
        got = outcome(result, [model.logged(r) for r in boot.requests(log)], boot.state(state))
        return found + errors + table.compare(exp.outcome(capture, list(exp.requests), exp.state),
                                              got, boot.order)
    return Check("%s [model] %s (%s)" % (image[1:], exp.title, capture), problems, since(steps, first))


def board_sequence(steps, image, seq, errno):
    first = len(steps.lines) + 1
    setup = [steps.ctl("reset"), steps.ctl("mode", seq.driver)]
    fault, nofile = steps.fault(seq.fault, errno)
    setup.append(fault)
    runs = []
    for r in seq.run:
        runs.append((r, steps.run(image, r.args, nofile=nofile), steps.log()))
        steps.ctl("clear")

    def problems(boot):
        found = setup_problems(boot, setup)
        for r, line, log in runs:
            result, errors = ran(boot, line)
            found += ["run %r: %s" % (table.line(r.args), p) for p in errors + table.compare(
                r.outcome(errno), outcome(result, boot.requests(log)), boot.order)]
        return found
    return Check("%s [%s] sequence: %s" % (image[1:], seq.driver, seq.name), problems, since(steps, first))


def kernel_answer(steps, mode, errno):
    """What the kernel answers a raw request in a mode, to show that the
    mode is what it says."""
    setup = [steps.ctl("reset"), steps.ctl("mode", mode)]
    raw = steps.raw(abi.CODES["SIOCSVLANPORT"], abi.record("Switch_Reset"))
    err = errno[KERNEL_ANSWER[mode]] if KERNEL_ANSWER[mode] else 0

    def problems(boot):
        got = boot.raw(raw)
        found = setup_problems(boot, setup)
        if got is None or got[:2] != (0 if err == 0 else -1, err):
            found.append("Switch_Reset answered %r, expected errno %d" % (got, err))
        return found
    return Check("board [%s] the kernel's answer" % mode, problems)


def board_checks(steps, image, tbl, driver, errno):
    checks = []
    if driver == "model":
        checks += [board_model(steps, image, case, exp, c, errno)
                   for case, exp in tbl.expectations("model")
                   # an entry under a fault only the host models have is theirs
                   if exp.fault is None or exp.fault.on_board() for c in exp.captures]
    else:
        for case, exp in tbl.expectations("refused"):
            checks += [board_refused(steps, image, case, exp, driver, c, errno) for c in exp.captures]
            if driver == "refuse":
                checks.append(board_refused(steps, image, case, exp, "model", "separate", errno,
                                         uid=emulated.NOBODY))
    return checks + [board_sequence(steps, image, s, errno) for s in tbl.sequence if s.driver == driver]


def compare_checks(steps, image, lines, models):
    """Each compare line on the board and under each host model, in order."""
    reset = steps.ctl("reset")
    checks = []
    for words in lines:
        first = len(steps.lines) + 1
        line, log, state = steps.run(image, words), steps.log(), steps.state()
        steps.ctl("clear")

        def problems(boot, words=words, line=line, log=log, state=state):
            result, found = ran(boot, line)
            board = outcome(result, [model.logged(r) for r in boot.requests(log)], boot.state(state))
            for title, switch in models:
                argv, env = switch.command(words)
                got = outcome(run.run(argv, "separate", env), switch.requests(), switch.state())
                found += ["%s (the board's expected): %s" % (title, p) for p in table.compare(board, got)]
            return setup_problems(boot, [reset]) + found
        checks.append(Check("%r on the board and the host models" % table.line(words), problems,
                            since(steps, first)))
    return checks


def host_models(args):
    """The host models of --same-as, as (title, lab.model.Switch)."""
    models = []
    for said in args.same_as:
        where, _, image = said.partition(":")
        if where == "sim":
            why = model.sim_unusable(args.sim)
            prefix = [args.sim]
        else:
            prefix = run.emulator_prefix(args.emulator)
            why = None if prefix is not None else "emulator %r not found" % args.emulator
        if where not in model.WHERE:
            why = "--same-as %r: WHERE is sim or inproc" % said
        elif not os.access(image, os.X_OK):
            why = "no image at %r" % image
        # The fixture builds the host models first: one missing is a failure.
        if why:
            results.check("the host model %s" % said, [why])
            return None
        models.append(("%s %s" % (where, image), model.Switch(where, prefix, image)))
    return models


def on_board(args, tbl, driver):
    models = host_models(args) if args.same_as else []
    if models is None:
        return results.close()
    board, errno = emulated.open_board(args)
    names = emulated.names_on_board(args.image)
    if not results.check("each image has a name of its own on the board",
                         [] if len(set(names.values())) == len(names) else [", ".join(args.image)]):
        return results.close()
    steps = emulated.Steps()
    if models:
        answer, checks = None, {args.image[0]: compare_checks(steps, "/" + names[args.image[0]],
                                                              tbl.compare.lines, models)}
    else:
        answer = kernel_answer(steps, driver, errno)
        checks = {path: board_checks(steps, "/" + names[path], tbl, driver, errno) for path in args.image}
    boot = board.boot(steps, {name: path for path, name in names.items()})
    emulated.boot_problems(boot)
    for check in ([answer] if answer else []) + [c for of_image in checks.values() for c in of_image]:
        results.check(check.title, check.problems(boot))
    first, *others = args.image
    for other in others:
        for a, b in zip(checks[first], checks[other]):
            if [boot.reports(n) for n in a.lines] != [boot.reports(n) for n in b.lines]:
                results.check("%s reports as %s: %s" % (other, first, b.title), ["the reports differ"])
    for _, switch in models:
        switch.close()
    return results.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--where", required=True, choices=PLACES)
    ap.add_argument("--driver", choices=table.DRIVERS, help="what the driver does (on the host, "
                    "the default is the one the place makes)")
    ap.add_argument("--image", action="append", required=True)
    ap.add_argument("--sim", default="", help="swadm-sim (where sim, or --same-as sim:IMAGE)")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--table", default=table.TABLE)
    ap.add_argument("--same-as", action="append", default=[], metavar="WHERE:IMAGE")
    emulated.add_options(ap, required=False)
    args = ap.parse_args()
    drivers = PLACES[args.where]
    driver = args.driver or (drivers[0] if len(drivers) == 1 else None)
    if driver not in drivers:
        ap.error("--where %s makes the driver %s, not %s" % (args.where, " or ".join(drivers), driver))
    if args.where == "board" and not args.kernel:
        ap.error("--where board needs the board's options (--kernel, ...)")
    if args.where != "board" and (args.same_as or len(args.image) != 1):
        ap.error("--same-as and more than one --image are for the board")
    if args.same_as and (driver != "model" or len(args.image) != 1):
        ap.error("--same-as compares one image on the modelled driver")
    # A broken table fails even where the place cannot be set up.
    try:
        tbl = table.load(args.table)
    except (table.TableError, OSError) as e:
        results.check("the table can be read", [str(e)])
        return results.close()
    if args.same_as and tbl.compare is None:
        results.check("the table's compare lines", ["%s has no [compare]" % args.table])
        return results.close()
    if args.where == "board":
        return on_board(args, tbl, driver)
    image = os.path.abspath(args.image[0])
    checks = host_checks(args.where, host_prefix(args.where, args), image, tbl)
    print("%d checks of %s, where %s, driver %s" % (len(checks), image, args.where, driver))
    for check in checks:
        results.check(check.title, check.problems(None))
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
