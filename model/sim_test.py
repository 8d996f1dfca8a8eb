#!/usr/bin/env python3
"""The supervisor swadm-sim from outside: how it answers raw requests (through
swadm-sim-probe), that it never runs a command without its filter, that it
leaves no child behind when it is killed, its exit statuses, and the state it
keeps and shows.

Exit status: 0 all checks passed, 1 one failed, 77 seccomp user
notifications are not available here (with SWADM_NO_SKIP=1: 1).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
TIMEOUT = 20
failures = 0


def check(what, ok, detail=""):
    global failures
    print("%-4s %s%s" % ("ok" if ok else "FAIL", what, "" if ok else ": " + detail))
    failures += not ok


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=TIMEOUT, **kw)


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    """pid exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    sim, image = args.sim, args.image

    d = tempfile.mkdtemp(prefix="swadm-sim-test-")
    state = os.path.join(d, "state")
    sim_s = [sim, "--state", state]

    p = run(sim_s + ["--", "true"])
    if p.returncode != 0:
        print("SKIP: swadm-sim cannot run here: %s" % p.stderr.decode(errors="replace").strip())
        return 1 if os.environ.get("SWADM_NO_SKIP") == "1" else SKIP

    # Catches a wrong errno or a crash on requests the tool never makes:
    # another name or code, bad pointers, a read-only record, bad operands.
    p = run(sim_s + ["--", args.probe])
    check("raw requests get the driver's and kernel's errors", p.returncode == 0,
          p.stdout.decode(errors="replace"))

    # Catches the probe sending private requests outside the supervisor.
    p = run([args.probe])
    check("the probe refuses to run without a filter", p.returncode == 2, repr(p))

    # Catches a command started although the filter could not be installed:
    # a second listener cannot be stacked on the first, so the inner
    # swadm-sim must fail and never run its command.
    marker = os.path.join(d, "ran")
    p = run(sim_s + ["--", sim, "--state", os.path.join(d, "inner"), "--", "touch", marker])
    check("no filter, no command", p.returncode == 125 and not os.path.exists(marker),
          "status %r, stderr %r" % (p.returncode, p.stderr))

    # Catches a child left behind when the supervisor dies, by SIGKILL (no
    # chance to clean up) and by SIGTERM (it kills the child and goes).
    for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
        sup = subprocess.Popen(sim_s + ["--", "sleep", "60"])
        got = wait_for(lambda: children_of(sup.pid))
        kids = children_of(sup.pid)
        sup.send_signal(sig)
        status = sup.wait(timeout=TIMEOUT)
        gone = wait_for(lambda: not any(alive(k) for k in kids))
        check("%s of the supervisor ends its child" % sig.name, got and gone and status == -sig,
              "children %r, status %r" % (kids, status))

    # Catches a status lost or invented on the way through.
    for argv, want in ((["sh", "-c", "exit 3"], 3), (["sh", "-c", "kill -9 $$"], 137),
                       (["/nonexistent/command"], 127), ([d], 126)):
        p = run(sim_s + ["--"] + argv)
        check("status of %r is %d" % (argv, want), p.returncode == want, repr(p.returncode))
    for argv in (["--bogus", "true"], ["--fail", "EWHAT", "true"], ["--answer", "-1", "true"], []):
        p = run([sim] + argv)
        check("options %r are refused" % argv, p.returncode == 125 and p.stdout == b"", repr(p))

    # Catches a state file that is lost, not shown, or not reset; and the
    # state after vlan, active igmp and active no.
    run(sim_s + ["--reset"])
    steps = [
        (["vlan", "7"], "portmask 0x00000007\nvlan on\nigmp off\n"),
        (["active", "igmp"], "portmask 0x00000007\nvlan on\nigmp on\n"),
        (["active", "no"], "portmask 0x00000007\nvlan off\nigmp on\n"),
        (["miiw", "3", "4", "21"], "portmask 0x00000007\nvlan off\nigmp on\nmii 3 4 0x0021\n"),
    ]
    for words, shown in steps:
        run(sim_s + ["--", image] + words)
        p = run(sim_s + ["--show"])
        check("state shown after %s" % " ".join(words), p.stdout.decode() == shown, repr(p.stdout))
    p = run(sim_s + ["--reset", "--show"])
    check("--reset brings power-on back",
          p.stdout.decode() == "portmask 0x00000000\nvlan off\nigmp off\n", repr(p.stdout))

    # Catches requests from a grandchild not answered (memory read through
    # the wrong process).
    p = run(sim_s + ["--", "sh", "-c", '"$0" miir 0 2 && "$0" miir 0 3', image])
    check("a grandchild's requests are answered",
          p.stdout == b"reg 0.2 ==243\nreg 0.3 ==d80\n", repr(p.stdout))

    # Catches a damaged state file taken for a fresh switch.
    with open(state, "w") as f:
        f.write("mii 1 4 0x10000\n")
    p = run(sim_s + ["--", "touch", marker])
    check("a damaged state file stops the run", p.returncode == 125 and not os.path.exists(marker)
          and b"line 1" in p.stderr, repr(p))

    shutil.rmtree(d, ignore_errors=True)
    print("%d checks failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
