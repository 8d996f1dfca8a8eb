#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The in-process shim's state file (SWADM_MODEL_STATE): a path that cannot
hold the state stops the run before swadm prints anything, with one line,
and changes nothing; a good one keeps every write.

Exit status: 0 passed, 1 failed, 77 the emulator is missing (harness.skip:
with SWADM_NO_SKIP=1, 1).
"""
import argparse
import os
import shutil
import sys
import tempfile

from harness import run
from harness.skip import skip

TIMEOUT = 20


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--image", required=True, help="swadm-inproc")
    ap.add_argument("--emulator", default="")
    args = ap.parse_args()
    emulator = run.emulator_prefix(args.emulator)
    if emulator is None:
        skip("emulator %r not found" % args.emulator)

    d = tempfile.mkdtemp(prefix="swadm-inproc-state-")

    def write(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def swadm(state, words, log=None):
        # A FIFO or a device read forever ends as the status "timeout".
        env = {"SWADM_MODEL_STATE": state}
        if log is not None:
            env["SWADM_MODEL_LOG"] = log
        return run.run(emulator + [args.image] + words, env=env, timeout=TIMEOUT)

    fifo = os.path.join(d, "fifo")
    os.mkfifo(fifo)
    os.mkdir(os.path.join(d, "dir"))
    os.link(write("linked", b"vlan on\n"), os.path.join(d, "second-name"))
    failures = 0
    cases = [
        # (what, state path, words in the message)
        ("a file with a NUL byte", write("nul", b"vlan on\0garbage\n"), "NUL"),
        ("a line it cannot read", write("bad", b"mii 1 4 0x10000\n"), "line 1"),
        ("a directory", os.path.join(d, "dir"), "directory"),
        ("a FIFO", fifo, "FIFO"),
        ("/dev/zero", "/dev/zero", "device"),
        ("a missing directory", os.path.join(d, "missing", "state"), "No such file"),
        ("a file with a second hard link", os.path.join(d, "linked"), "hard links"),
    ]
    for what, path, words in cases:
        before = open(path, "rb").read() if os.path.isfile(path) else None
        p = swadm(path, ["miiw", "1", "4", "55"])
        lines = p.streams["stderr"].decode(errors="replace").splitlines()
        after = open(path, "rb").read() if os.path.isfile(path) else None
        # Catches a state file that cannot be kept taken for a fresh switch,
        # a special file read forever, and a refused run that changed it.
        ok = (p.status == 125 and p.streams["stdout"] == b"" and len(lines) == 1
              and lines[0].startswith("swadm model: SWADM_MODEL_STATE: ") and words in lines[0]
              and after == before)
        failures += not ok
        print("%s %s is refused before the run%s" % ("ok  " if ok else "FAIL", what,
                                                      "" if ok else ": %r" % p))

    # Catches writes of one run lost by the next (the state not reloaded).
    state = os.path.join(d, "state")
    outs = [swadm(state, w).streams["stdout"] for w in (["miiw", "1", "4", "61"], ["miiw", "2", "4", "62"],
                                           ["miir", "1", "4"], ["miir", "2", "4"])]
    ok = outs == [b"value==61\n", b"value==62\n", b"reg 1.4 ==61\n", b"reg 2.4 ==62\n"]
    failures += not ok
    print("%s runs one after another keep each other's writes%s" % ("ok  " if ok else "FAIL",
                                                                    "" if ok else ": %r" % outs))

    # Catches a log line that could not be written taken for a request
    # served: the line lost, the write done, and the run reported fine.
    logged = os.path.join(d, "logged")
    p = swadm(logged, ["miiw", "1", "4", "55"], log="/dev/full")
    lines = p.streams["stderr"].decode(errors="replace").splitlines()
    ok = (p.status == 125 and p.streams["stdout"] == b"value==55\ntry to write lan mii reg fail\n"
          and len(lines) == 1 and lines[0].startswith("swadm model: the log could not be written: ")
          and not os.path.exists(logged))
    failures += not ok
    print("%s a log line that cannot be written fails the request and the run%s"
          % ("ok  " if ok else "FAIL", "" if ok else ": %r" % p))
    shutil.rmtree(d, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
