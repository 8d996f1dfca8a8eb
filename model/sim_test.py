#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The supervisor swadm-sim from outside: how it answers raw requests (through
swadm-sim-probe), that it never runs a command without its filter, that it
leaves no child behind when it is killed, its exit statuses, the state it
keeps and shows, parallel writers, closed standard streams and signals its
parent ignored. The state paths it must refuse are state_path_test.py's
table, for both vias.

Exit status: 0 all checks passed, 1 one failed, 77 seccomp user
notifications are not available here (harness.skip: with SWADM_NO_SKIP=1, 1).
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from harness import conformance, errnos, faults, model, texts
from harness.run import wait_for
from harness.skip import skip

TIMEOUT = 20
CONFORMANCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conformance.txt")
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


def shown_registers(sim, state):
    """The mii lines of --show as {(phy, reg): value}."""
    p = run([sim, "--state", state, "--show"])
    return {(int(a), int(r)): int(v, 16)
            for a, r, v in re.findall(r"^mii (\d+) (\d+) 0x([0-9a-f]{4})$", p.stdout.decode(), re.M)}


def check_parallel_writers(sim, image, d):
    """50 supervisors at once, each writing its own register of one state
    file, while a reader keeps reading the file."""
    state = os.path.join(d, "parallel")
    targets = [(phy, reg, 0x100 + phy * 25 + reg) for phy in (0, 1) for reg in range(25)]
    torn = []
    done = threading.Event()

    def reader():
        while not done.is_set():
            try:
                with open(state, "rb") as f:
                    text = f.read()
            except FileNotFoundError:
                continue
            lines = text.split(b"\n")
            if lines[-1] != b"" or not text.startswith(b"# swadm-sim"):
                torn.append(text)

    t = threading.Thread(target=reader)
    t.start()
    procs = [subprocess.Popen([sim, "--state", state, "--", image, "miiw", str(phy), str(reg), "%x" % v],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for phy, reg, v in targets]
    results = [(p.wait(timeout=TIMEOUT), p.stdout.read(), p.stderr.read()) for p in procs]
    done.set()
    t.join()
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    bad = [r for r in results if r[0] != 0 or r[2] != b""]
    have = shown_registers(sim, state)
    lost = [(phy, reg) for phy, reg, v in targets if have.get((phy, reg)) != v]
    # Catches writes lost between parallel runs (the whole file rewritten
    # from a copy loaded before another run's change) and a torn file seen
    # by a reader.
    check("50 parallel writers to one state file lose nothing",
          not bad and not lost and not torn,
          "failed runs %r, lost %r, torn reads %d" % (bad[:3], lost, len(torn)))


def check_state_kept_or_failed(sim, image, d):
    """The state file through a symbolic link, a state that is lost in the
    middle of a run, and command lines refused after a change was asked
    for."""
    # Catches the link replaced by a regular file and the target left old.
    target = os.path.join(d, "target")
    link = os.path.join(d, "link")
    os.symlink("target", link)
    run([sim, "--state", link, "--", image, "miiw", "1", "4", "61"])
    check("a linked state file: the link stays, its target changes",
          os.path.islink(link) and shown_registers(sim, target).get((1, 4)) == 0x61,
          "link %r, target %r" % (os.path.islink(link), shown_registers(sim, target)))

    # Catches a change that could not be kept reported as success: the
    # state's directory goes away under the running command.
    gone = os.path.join(d, "gone")
    os.mkdir(gone)
    p = run([sim, "--state", os.path.join(gone, "state"), "--", "sh", "-c",
             'mv "$0" "$0.moved" && exec "$1" miiw 1 4 55', gone, image])
    lines = p.stderr.decode(errors="replace").splitlines()
    check("a state that cannot be kept fails the request and the run",
          p.returncode == 125 and p.stdout == texts.value_line(0x55) + b"\n" + texts.WRITE_FAILED + b"\n"
          and len(lines) == 1 and lines[0].startswith("swadm-sim: the state could not be kept: "),
          repr(p))

    # Catches a run refused on a later option after it already reset the
    # state, and --show reporting success when the state was not written.
    state = os.path.join(d, "refused")
    run([sim, "--state", state, "--", image, "vlan", "7"])
    kept = model.snapshot(state)
    refused = [
        # (what, argv, stdout, status)
        ("--reset with a log that cannot be opened",
         [sim, "--state", state, "--reset", "--log", os.path.join(d, "missing", "log"), "--", "true"], None, 125),
        ("--reset with a fault that is not one", [sim, "--state", state, "--reset", "--fail", "EWHAT"], None, 2),
        ("--show into a full disk", [sim, "--state", state, "--show"], "/dev/full", 125),
        ("--reset --show into a full disk", [sim, "--state", state, "--reset", "--show"], "/dev/full", 125),
    ]
    for what, argv, out, status in refused:
        with open(out or os.devnull, "wb") as f:
            p = subprocess.run(argv, stdout=f, stderr=subprocess.PIPE, timeout=TIMEOUT)
        reset_done = "--reset" in argv and out is not None
        check("%s fails and says why" % what,
              p.returncode == status and len(p.stderr.splitlines()) == 1
              and (reset_done or model.snapshot(state) == kept), repr(p))
        if reset_done:
            run([sim, "--state", state, "--", image, "vlan", "7"])
            kept = model.snapshot(state)


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks)


def check_closed_streams(sim, image, d, root):
    """The supervisor, and scripts/sim, with a standard stream closed: the
    command runs, finds that stream closed as it was, and is answered (the
    register it writes is in the state afterwards)."""
    state = os.path.join(d, "streams")
    listed_at = os.path.join(d, "listed")
    fd_list = 'ls /proc/$$/fd >"%s"; exec "$0" "$@"' % listed_at
    script = os.path.join(root or "", "scripts", "sim")
    ways = [("supervisor", [sim, "--state", state, "--"])]
    if root is not None and os.path.exists(script):
        ways.append(("scripts/sim", [script, "--state", state]))
    value = 0x40
    for way, prefix in ways:
        for closed in (0, 1, 2):
            value += 1
            words = ["miiw", "1", "4", "%x" % value]
            listing = way == "supervisor" and closed != 1
            argv = prefix + (["sh", "-c", fd_list, image] if listing else
                             [image] if way == "supervisor" else []) + words
            r, w = os.pipe()
            er, ew = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                os.dup2(w, 1)
                os.dup2(ew, 2)
                os.close(closed)
                os.closerange(3, 1024)
                try:
                    os.execvp(argv[0], argv)
                finally:
                    os._exit(127)
            os.close(w)
            os.close(ew)
            out, err = read_all(r), read_all(er)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            # scripts/sim says so on stderr when it builds first.
            err = b"".join(l for l in err.splitlines(True) if not l.startswith(b"scripts/sim: building"))
            want_out = texts.value_line(value) + b"\n" if closed != 1 else b""
            ok = (status == 0 and err == b"" and out == want_out
                  and shown_registers(sim, state).get((1, 4)) == value)
            if listing:
                # The command finds the closed stream closed, not on /dev/null.
                try:
                    with open(listed_at) as f:
                        listed = f.read().split()
                    os.unlink(listed_at)
                except FileNotFoundError:
                    listed = []  # the command never ran
                ok = ok and str(closed) not in listed and "1" in listed
            # Catches a run that fails or hangs when a standard stream is
            # closed (the listener taking descriptor 0, 1 or 2) and a stream
            # that the command finds open although it was closed.
            check("%s with descriptor %d closed runs the command" % (way, closed), ok,
                  "status %r, stdout %r, stderr %r, state %r" % (status, out, err, shown_registers(sim, state)))


def check_script_options(root, d):
    """scripts/sim's own command line: --help, and what it refuses."""
    script = os.path.join(root, "scripts", "sim")
    state = os.path.join(d, "script-state")
    cases = [
        # (arguments, status, words on stdout, one line on stderr)
        (["--help"], 0, b"usage: scripts/sim", False),
        (["--state", state, "--bogus", "miir", "1", "2"], 2, b"", True),
        (["--state", state, "-x"], 2, b"", True),
        (["--state", state, "--fail"], 2, b"", True),
        (["--state"], 2, b"", True),
        (["--state", "", "rst", "x"], 2, b"", True),
        (["--state", state, "--fail", "EWHAT", "rst", "x"], 2, b"", True),
        (["--state", state, "--answer", "-1", "rst", "x"], 2, b"", True),
        (["--state", state, "--fail", "EIO", "--no-socket", "rst", "x"], 2, b"", True),
    ]
    for argv, status, out, one_line in cases:
        p = run([script] + argv, cwd=d)
        # Catches an option taken for a swadm argument (a run with the
        # wrong state or none, ./sim-state for an empty name), an unhelpful
        # refusal, a refusal that says 125 (the switch failed), and --help
        # that does more than print.
        check("scripts/sim %s exits %d" % (" ".join(repr(a) for a in argv), status),
              p.returncode == status and p.stdout.startswith(out) and (out or p.stdout == b"")
              and (len(p.stderr.splitlines()) == 1 if one_line else p.stderr == b"")
              and not os.path.exists(state) and not os.path.exists(os.path.join(d, "sim-state")),
              repr(p))


def check_ignored_signals(sim, d):
    """A parent that ignores SIGHUP (nohup, a trap '' HUP shell): the
    supervisor lives on through it, as the command would without it."""
    state = os.path.join(d, "signals")
    sup = subprocess.Popen(["sh", "-c", 'trap "" HUP; exec "$@"', "sh", sim, "--state", state,
                            "--", "sleep", "60"])
    got = wait_for(lambda: children_of(sup.pid))
    kids = children_of(sup.pid)
    sup.send_signal(signal.SIGHUP)
    time.sleep(0.3)
    survived = sup.poll() is None and all(alive(k) for k in kids)
    sup.send_signal(signal.SIGTERM)
    status = sup.wait(timeout=TIMEOUT)
    # Catches a supervisor that dies (and takes the command with it) from a
    # signal its caller had ignored.
    check("a SIGHUP the parent ignored ends neither the supervisor nor the command",
          got and survived and status == -signal.SIGTERM,
          "children %r, survived %r, status %r" % (kids, survived, status))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--root", help="the source tree, for the checks of scripts/sim")
    args = ap.parse_args()
    sim, image = args.sim, args.image

    d = tempfile.mkdtemp(prefix="swadm-sim-test-")
    state = os.path.join(d, "state")
    sim_s = [sim, "--state", state]

    why = model.sim_unusable(sim)
    if why:
        skip(why)

    # Catches a wrong errno or a crash on requests the tool never makes:
    # another name or code, bad pointers, a read-only record, bad operands.
    # A page nobody serves must not hang the supervisor: a timeout here is
    # that fault.
    try:
        p = run(sim_s + ["--", args.probe])
        check("raw requests get the driver's and kernel's errors", p.returncode == 0,
              p.stdout.decode(errors="replace"))
    except subprocess.TimeoutExpired as e:
        check("raw requests get the driver's and kernel's errors", False,
              "timed out after %ss: %s" % (TIMEOUT, (e.stdout or b"").decode(errors="replace")))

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
    # Catches a bad command line of swadm-sim's that runs anyway, or is
    # reported as the supervisor's own failure (125) or with more than a line.
    for argv in (["--bogus", "true"], ["--fail", "EWHAT", "true"], ["--answer", "-1", "true"],
                 ["--fail", "EIO", "--answer", "1", "true"], ["--no-socket", "--fail", "EIO", "true"],
                 ["--fail", " 5", "true"], ["--answer", "0x10", "true"], ["--fail"], ["--state"]):
        p = run([sim] + argv)
        check("options %r are refused" % argv, p.returncode == 2 and p.stdout == b""
              and len(p.stderr.splitlines()) == 1, repr(p))
    p = run([sim])
    check("no command is refused with the usage", p.returncode == 2 and p.stderr.startswith(b"usage:"),
          repr(p))

    # Catches the supervisor's fault options and the test package's fault
    # phrases going apart: an operand one takes and the other refuses
    # (ENOBUFS was one), a fault word one of them lacks.
    operands = [("fail", e) for e in errnos.NAMES + ("EWHAT", "ENOTRECOVERABLE", "eio")]
    operands += [("fail", n) for n in ("0", "1", "511", "512", "515", "529", "530", "1133", "1134",
                                       "4095", "4096", "05", "+5")]
    operands += [("answer", n) for n in ("0", "7", "2147483647", "2147483648", "-1", "0x10")]
    for word, operand in operands:
        try:
            faults.parse("%s %s" % (word, operand))
            harness_says = 0
        except faults.FaultError:
            harness_says = 2
        p = run(sim_s + ["--" + word, operand, "--", "true"])
        check("--%s %s: swadm-sim and harness.faults agree" % (word, operand),
              p.returncode == harness_says, "status %d, the harness %s it" % (
                  p.returncode, "takes" if harness_says == 0 else "refuses"))
    usage = run([sim, "--help"]).stdout.decode()
    listed = re.findall(r"^  --([a-z-]+)(?: ([A-Z]+))? ", usage, flags=re.M)
    check("swadm-sim's usage lists the fault vocabulary",
          [x for x in listed if x[0] not in ("state", "reset", "show", "log", "help")]
          == [(k.word, k.operand or "") for k in faults.KINDS.values()], repr(listed))

    # Catches the log naming an alias as sent (eth0:1) where the board's
    # driver, handed the name the kernel cut at its colon, logs eth0.
    alias = next(s for s in conformance.load(CONFORMANCE)
                 if isinstance(s, conformance.Step) and s.name == b"eth0:1" and not s.fails)
    log = os.path.join(d, "alias-log")
    p = run(sim_s + ["--log", log, "--", args.probe, "--lines", "%d-%d" % (alias.line, alias.line)])
    logged = model.read_log(log)
    check("a request to eth0:1 is logged as the driver sees it, eth0",
          p.returncode == 0 and [r["name"] for r in logged] == ["eth0"], "%r, log %r" % (p, logged))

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
    check("--reset brings power-on back", p.stdout.decode() == model.POWER_ON_STATE, repr(p.stdout))

    # Catches requests from a grandchild not answered (memory read through
    # the wrong process).
    p = run(sim_s + ["--", "sh", "-c", '"$0" miir 0 2 && "$0" miir 0 3', image])
    check("a grandchild's requests are answered",
          p.stdout == texts.register_line(0, 2, 0x243) + b"\n" + texts.register_line(0, 3, 0xd80) + b"\n",
          repr(p.stdout))

    # Catches a damaged state file taken for a fresh switch.
    with open(state, "w") as f:
        f.write("mii 1 4 0x10000\n")
    p = run(sim_s + ["--", "touch", marker])
    check("a damaged state file stops the run", p.returncode == 125 and not os.path.exists(marker)
          and b"line 1" in p.stderr, repr(p))

    check_parallel_writers(sim, image, d)
    check_state_kept_or_failed(sim, image, d)
    check_closed_streams(sim, image, d, args.root)
    check_ignored_signals(sim, d)
    if args.root is not None:
        check_script_options(args.root, d)

    shutil.rmtree(d, ignore_errors=True)
    print("%d checks failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
