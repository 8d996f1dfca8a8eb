#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Holds a model of the eth0 driver to model/conformance.txt: the table's
steps run as real ioctl() calls by the probe, segment by segment, each
segment under the fault its fault line names, all on one state file.

  --via sim     swadm-sim-probe under swadm-sim (--sim, --probe)
  --via inproc  swadm-inproc-probe (--probe), the shim inside it, run
                directly or under --emulator

Exit status: 0 every step agreed, 1 one did not, 77 the via cannot run here
(harness.skip: with SWADM_NO_SKIP=1, 1).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from harness import conformance, faults, model, run
from harness.skip import skip

TIMEOUT = 60


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--table", required=True)
    ap.add_argument("--via", required=True, choices=("sim", "inproc"))
    ap.add_argument("--probe", required=True)
    ap.add_argument("--sim")
    ap.add_argument("--emulator", default="")
    args = ap.parse_args()

    segments = conformance.segments(conformance.load(args.table))
    d = tempfile.mkdtemp(prefix="swadm-conformance-")
    state = os.path.join(d, "state")
    emulator = run.emulator_prefix(args.emulator)
    if emulator is None:
        skip("emulator %r not found" % args.emulator)
    if args.via == "sim":
        why = model.sim_unusable(args.sim)
        if why:
            skip(why)

    # The supervisor keeps every private request from the kernel; a fresh
    # network namespace, where one can be made, is a second wall.
    netns = []
    if shutil.which("unshare") and subprocess.run(["unshare", "--net", "true"],
                                                   capture_output=True).returncode == 0:
        netns = ["unshare", "--net", "--"]
    failed = 0
    for fault, first, last in segments:
        probe = [args.probe, "--table", args.table, "--lines", "%d-%d" % (first, last)]
        env = dict(os.environ)
        phrase = None if fault is None else faults.parse(fault)
        if args.via == "sim":
            opts = phrase.sim_options() if phrase else []
            argv = netns + [args.sim, "--state", state] + opts + ["--"] + probe
        else:
            env["SWADM_MODEL_STATE"] = state
            env.update(phrase.inproc_env() if phrase else {})
            argv = emulator + probe
        p = subprocess.run(argv, capture_output=True, timeout=TIMEOUT, env=env)
        out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
        if p.returncode != 0:
            failed += 1
            print("FAIL lines %d-%d (fault %s), status %d:\n%s" % (first, last, fault, p.returncode, out))
    shutil.rmtree(d, ignore_errors=True)
    print("%d segments, %d failed" % (len(segments), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
