#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Runs the end-to-end table (cases.toml) against one swadm image as a
process, through one via, and compares status and streams to the byte.

A private request must never reach the host's own interfaces, so every via
is one where it cannot leave:
  netns   a fresh network namespace without eth0 (requests get ENODEV)
  veth    a fresh network namespace whose eth0 is a veth (no private codes)
  qemu    under qemu-user (--emulator), which refuses device-private ioctls
These run the table's "none" expectations.
  sim     under the supervisor swadm-sim (--sim), which answers from the
          driver model; for the shipped images
  inproc  an image linked with the in-process model (swadm-inproc), run
          directly or under --emulator
These run the "model" expectations, each on a switch just powered on: the
earlier lines, the fault, the run; then its requests (exactly the row's,
and nothing lab.rules forbids) and the state afterwards.

With --planted N the table holds N expectations of the via's mode, each
wrong on purpose: each holds when its difference is reported.

Exit status: 0 every expectation held, 1 one did not or the table is
broken, 77 the via cannot be set up here (lab.skip).
"""
import argparse
import os
import subprocess
import sys

from lab import model, netns, results, rules, run, skip, table

FAILING_VIAS = ("netns", "veth", "qemu")
VETH_SETUP = 'ip link add eth0 type veth peer name swadm-peer >/dev/null || exit 125; exec "$0" "$@"'


def via_prefix(via, emulator, sim):
    """The argv prefix of a via, or (None, why it cannot be set up here)."""
    if via in ("qemu", "inproc"):
        prefix = run.emulator_prefix(emulator)
        if prefix is None or (via == "qemu" and not prefix):
            return None, "emulator %r not found" % emulator
        return prefix, None
    if via == "sim":
        why = model.sim_unusable(sim)
        return (None, why) if why else ([sim], None)
    prefix, why = netns.prefix()
    if prefix is None:
        return None, why
    if via == "veth":
        probe = subprocess.run(prefix + ["sh", "-c", VETH_SETUP, "true"], capture_output=True)
        if probe.returncode != 0:
            return None, "cannot create a veth named eth0: " + probe.stderr.decode(errors="replace").strip()
        return prefix + ["sh", "-c", VETH_SETUP], None
    return prefix, None


def check_model(case, exp, via, prefix, image):
    """One model expectation, under each capture it gives bytes for."""
    problems = []
    for capture in exp.captures:
        with model.Switch(via, prefix, image) as switch:
            for words in exp.before:
                argv, env = switch.command(words, log=False)
                r = run.run(argv, "separate", env)
                if r.status != 0:
                    problems.append("before %r: status %r, stderr %r" % (words, r.status, r.streams["stderr"]))
            argv, env = switch.command(case.args, exp.fault)
            problems += run.compare(run.run(argv, capture, env), exp.expected, capture)
            requests = switch.requests()
            if requests != exp.requests:
                problems.append("requests (%s) %r, expected %r" % (capture, requests, exp.requests))
            problems += rules.problems(requests)
            if switch.state() != exp.state:
                problems.append("state after (%s) %r, expected %r" % (capture, switch.state(), exp.state))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--via", required=True, choices=FAILING_VIAS + model.VIAS)
    ap.add_argument("--sim", default="", help="the supervisor swadm-sim (via sim)")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--cases", default=table.TABLE)
    ap.add_argument("--planted", type=int, metavar="N",
                    help="the table is wrong on purpose in N expectations of the via's mode: "
                         "pass only if N are run and each fails")
    args = ap.parse_args()

    try:
        cases = table.load(args.cases)
    except (table.TableError, OSError) as e:
        results.check("the table can be read", [str(e)])
        return results.close()
    prefix, why = via_prefix(args.via, args.emulator, args.sim)
    if prefix is None:
        skip.skip("via %s: %s" % (args.via, why))

    image = os.path.abspath(args.image)
    mode = "model" if args.via in model.VIAS else "none"
    checks = table.expectations(cases, mode)
    print("%d expectations of %s, via %s" % (len(checks), image, args.via))
    if args.planted is not None:
        results.check("%d planted expectations are run" % args.planted,
                      [] if len(checks) == args.planted else ["%d are" % len(checks)])
    for case, exp in checks:
        if mode == "model":
            problems = check_model(case, exp, args.via, prefix, image)
        else:
            problems = run.check(prefix + [image] + case.args, exp.expected)
        results.check(exp.title, results.planted(problems) if args.planted is not None else problems)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
