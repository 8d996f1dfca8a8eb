#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""A caller of swadm-sim that dies in the middle of its private request,
while another process takes its id: the supervisor must never read or write
that other process. --sim is the build with the test hooks, which this test
alone uses; first, that its pause hook follows no link where it writes.

The supervisor is held (SWADM_SIM_TEST_PAUSE) after it has checked the
caller's notification and before it touches the caller's memory. Meanwhile
the test kills the caller and starts a victim under the same id, in a fresh
pid namespace where it can choose the next id (ns_last_pid). The victim
holds the very bytes of the caller's request at the same address; they must
be the same when the supervisor is done.

Exit status: 0 passed, 1 failed, 77 no pid namespace can be made here or
swadm-sim cannot run here (lab.skip: with SWADM_NO_SKIP=1, 1).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from lab import model, netns, results
from lab.run import wait_for
from lab.skip import skip

TIMEOUT = 20
ATTEMPTS = 5
TITLE = "a process that took the caller's id is left alone"


def start_victim(args, tid, caller_fd):
    """The victim under the caller's id and socket number, or None and why.
    Another thread of the namespace (a sanitizer's, say) may take the id
    first, so a few tries are allowed."""
    why = ""
    for _ in range(ATTEMPTS):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(tid - 1))
        victim = subprocess.Popen([args.probe, "--reuse-victim"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        victim_fd, victim.before = victim.stdout.readline().split(b" ")
        if victim.pid == tid and victim_fd == caller_fd:
            return victim, ""
        victim.kill()
        victim.wait()
        why = ("the victim got id %d and socket %s, not the caller's %d and %s"
               % (victim.pid, victim_fd, tid, caller_fd))
    return None, why


def inside(args):
    check_no_link_followed(args)
    d = tempfile.mkdtemp(prefix="swadm-pid-reuse-")
    env = dict(os.environ, SWADM_SIM_TEST_PAUSE=d)
    sup = subprocess.Popen([args.sim, "--state", os.path.join(d, "state"), "--", args.probe,
                            "--reuse-caller"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    paused = os.path.join(d, "paused")
    if not wait_for(lambda: os.path.exists(paused) and open(paused).read().endswith("\n")):
        sup.kill()
        results.check(TITLE, ["the supervisor never reached the pause: %r" % (sup.communicate(),)])
        return results.close()
    tid = int(open(paused).read())
    caller_fd = sup.stdout.readline().strip()

    os.kill(tid, signal.SIGKILL)
    if not wait_for(lambda: not os.path.exists("/proc/%d" % tid)):
        results.check(TITLE, ["the caller %d did not go away" % tid])
        return results.close()
    victim, why = start_victim(args, tid, caller_fd)
    if victim is None:
        results.check(TITLE, [why])
        return results.close()
    before = victim.before

    with open(os.path.join(d, "go"), "w"):
        pass
    try:
        out, err = sup.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        sup.kill()
        out, err = sup.communicate()
    after, _ = victim.communicate(b"\n", timeout=TIMEOUT)
    shutil.rmtree(d, ignore_errors=True)
    # Catches the supervisor looking the id up again after its check
    # (process_vm_readv/writev, or /proc/PID opened late): the victim's
    # copy of the request would be read and its regvalue written.
    ok = before != b"" and after == before and sup.returncode == 0
    results.check(TITLE, [] if ok else ["before %r, after %r, supervisor %r %r"
                                        % (before, after, sup.returncode, err)])
    return results.close()


def check_no_link_followed(args):
    """The hook writes DIR/paused following no link: one left there is
    left alone (DIR/go exists, so nothing waits)."""
    with tempfile.TemporaryDirectory(prefix="swadm-pid-reuse-") as d:
        os.symlink(os.path.join(d, "target"), os.path.join(d, "paused"))
        open(os.path.join(d, "go"), "w").close()
        p = subprocess.run([args.sim, "--ephemeral", "--", args.probe, "--lines", "1-400"],
                           env=dict(os.environ, SWADM_SIM_TEST_PAUSE=d), capture_output=True,
                           timeout=TIMEOUT)
        # Catches the hook's write following a link left at DIR/paused,
        # making or overwriting the file it names.
        results.check("the pause hook follows no link at DIR/paused",
                      [] if p.returncode == 0 and not os.path.exists(os.path.join(d, "target"))
                      else ["status %r, target made %r" % (p.returncode, os.path.exists(os.path.join(d, "target")))])


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    me = [sys.executable, os.path.abspath(__file__), "--sim", args.sim, "--probe", args.probe, "--inside"]
    why = model.sim_unusable(args.sim)
    if why:
        skip(why)
    prefix, why = netns.prefix(("--pid", "--fork", "--mount-proc"))
    if prefix is None:
        skip(why)
    return subprocess.run(prefix + me, timeout=4 * TIMEOUT).returncode


if __name__ == "__main__":
    sys.exit(main())
