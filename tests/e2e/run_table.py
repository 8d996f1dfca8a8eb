#!/usr/bin/env python3
"""Runs the end-to-end table against one swadm image as a process.

Each case gives the words after the program name, the exit status and the
exact bytes of stdout and stderr, and, optionally, the bytes when both
streams go to one file (stdout is then fully buffered, so stderr lines come
first).

A via says where the image runs. Requests must never reach the host's own
interfaces, so every via is one where a private request cannot leave:
  netns   a fresh network namespace without eth0 (requests get ENODEV)
  veth    a fresh network namespace whose eth0 is a veth (no private codes)
  qemu    under qemu-user (--emulator), which refuses device-private ioctls
Cases with "driver": "none" run on these; they expect every request to fail.

Exit status: 0 all cases passed, 1 a case failed, 77 the via cannot be set
up here (ctest skips; with SWADM_NO_SKIP=1 that is a failure instead).
"""
import argparse
import json
import os
import pty
import select
import termios
import shutil
import subprocess
import sys

SKIP = 77
TIMEOUT = 20
HERE = os.path.dirname(os.path.abspath(__file__))

VETH_SETUP = 'ip link add eth0 type veth peer name swadm-peer >/dev/null || exit 125; exec "$0" "$@"'


def unshare_prefix():
    """The command that runs a program in a fresh network namespace, or None."""
    if not shutil.which("unshare"):
        return None
    for prefix in (["unshare", "--net", "--"],
                   ["unshare", "--user", "--map-root-user", "--net", "--"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True, timeout=TIMEOUT).returncode == 0:
                return prefix
        except OSError:
            pass
    return None


def command_prefix(via, emulator):
    if via == "qemu":
        if not emulator or not shutil.which(emulator.split()[0]):
            return None, "emulator %r not found" % emulator
        return [shutil.which(emulator.split()[0])] + emulator.split()[1:], None
    prefix = unshare_prefix()
    if prefix is None:
        return None, "cannot create a network namespace (needs root or user namespaces)"
    if via == "netns":
        return prefix, None
    if via == "veth":
        probe = subprocess.run(prefix + ["sh", "-c", VETH_SETUP, "true"], capture_output=True)
        if probe.returncode != 0:
            return None, "cannot create a veth named eth0: " + probe.stderr.decode(errors="replace").strip()
        return prefix + ["sh", "-c", VETH_SETUP], None
    return None, "unknown via " + via


def encode(text):
    return text.encode("utf-8", "surrogateescape")


def run(argv, merged):
    """Runs argv; returns (status, stdout, stderr), stderr None when merged."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                       timeout=TIMEOUT, env={})
    return p.returncode, p.stdout, p.stderr


def run_on_terminal(argv):
    """Runs argv with stdout and stderr on one pseudo-terminal; returns
    (status, bytes written). Output post-processing is off, so the bytes are
    the program's own."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env={})
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], TIMEOUT)
        if not ready:
            p.kill()
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the last writer closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return p.wait(timeout=TIMEOUT), b"".join(chunks)


def check_case(case, prefix, image):
    argv = prefix + [image] + [encode(a) for a in case["args"]]
    problems = []
    status, out, err = run(argv, merged=False)
    if status != case["status"]:
        problems.append("status %r, expected %r" % (status, case["status"]))
    if out != encode(case["stdout"]):
        problems.append("stdout %r, expected %r" % (out, encode(case["stdout"])))
    if err != encode(case["stderr"]):
        problems.append("stderr %r, expected %r" % (err, encode(case["stderr"])))
    if "merged" in case:
        status, both, _ = run(argv, merged=True)
        if both != encode(case["merged"]):
            problems.append("one file %r, expected %r" % (both, encode(case["merged"])))
        if status != case["status"]:
            problems.append("status %r with one file, expected %r" % (status, case["status"]))
    if "terminal" in case:
        status, both = run_on_terminal(argv)
        if both != encode(case["terminal"]):
            problems.append("terminal %r, expected %r" % (both, encode(case["terminal"])))
        if status != case["status"]:
            problems.append("status %r on a terminal, expected %r" % (status, case["status"]))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--via", required=True, choices=["netns", "veth", "qemu"])
    ap.add_argument("--emulator", default="")
    ap.add_argument("--cases", default=os.path.join(HERE, "cases.json"))
    args = ap.parse_args()

    prefix, why = command_prefix(args.via, args.emulator)
    if prefix is None:
        print("SKIP: via %s: %s" % (args.via, why))
        return 1 if os.environ.get("SWADM_NO_SKIP") == "1" else SKIP

    with open(args.cases, encoding="utf-8") as f:
        cases = [c for c in json.load(f) if c.get("driver", "none") == "none"]
    failures = 0
    for case in cases:
        problems = check_case(case, prefix, os.path.abspath(args.image))
        print("%-4s %s" % ("ok" if not problems else "FAIL", case["name"]))
        for p in problems:
            print("     " + p)
        failures += bool(problems)
    print("%d of %d cases failed (%s, via %s)" % (failures, len(cases), args.image, args.via))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
