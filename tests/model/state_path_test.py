#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The state paths a model of the driver must refuse, one table for both
vias (lab.model.Switch): each stops the run before swadm prints or
sends anything, with one line naming the cause and status 125, within a
bound, and changes nothing. Then a good path keeps every write from one run
to the next.

  --via sim     the image under swadm-sim (--sim)
  --via inproc  swadm-inproc as --image, run directly or under --emulator

Exit status: 0 every check held, 1 one did not, 77 the via cannot run here
(lab.skip: with SWADM_NO_SKIP=1, 1).
"""
import argparse
import os
import subprocess
import sys
import tempfile

from lab import model, netns, results, run, texts
from lab.skip import skip

# A bound on a hang (a FIFO opened, a device read to its end), not a
# measure of speed.
TIMEOUT = 20


def file_of(data):
    def make(d, name):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path
    return make


def directory(d, name):
    path = os.path.join(d, name)
    os.mkdir(path)
    return path


def fifo(d, name):
    path = os.path.join(d, name)
    os.mkfifo(path)
    return path


def second_link(d, name):
    """A state file with another name: two names would be locked and saved
    apart, and split at the first save."""
    path = file_of(b"vlan on\n")(d, name)
    os.link(path, path + ".other-name")
    return path


def locked(d, name):
    """A state file whose lock cannot be taken: a directory in its place."""
    os.mkdir(os.path.join(d, name + ".lock"))
    return os.path.join(d, name)


# (what, how the path is made in a folder, words its line must hold)
CASES = [
    ("a file of NUL bytes", file_of(b"\0" * 64), "NUL"),
    ("a NUL after a good line", file_of(b"vlan on\0garbage\n"), "NUL"),
    ("garbage after a setting", file_of(b"vlan on garbage\n"), "line 1"),
    ("a bad second line", file_of(b"vlan on\nmii 1 4 0x10000\n"), "line 2"),
    ("a file over the size limit", file_of(b"# padding\n" * 7000), "larger"),
    # Catches a file of comments (as many under /etc) taken for a fresh
    # switch and written over by the first change; and a file that sets no
    # setting, which no model writes.
    ("a file of comments only", file_of(b"# a configuration file\n#\n\n"), "not a state file"),
    ("a file of registers only", file_of(b"mii 1 4 0x61\n"), "not a state file"),
    ("a setting twice", file_of(b"vlan on\nvlan off\n"), "line 2"),
    ("a directory", directory, "directory"),
    ("/dev/zero", lambda d, name: "/dev/zero", "device"),
    ("a FIFO", fifo, "FIFO"),
    ("a missing directory", lambda d, name: os.path.join(d, "missing", name), "No such file"),
    ("a lock that cannot be taken", locked, ".lock"),
    ("a file with a second hard link", second_link, "hard links"),
]


def read_only_dir(d):
    """A directory no one may write into, root included: a read-only tmpfs
    in a private mount namespace (and a network one, lab.netns). The
    argv prefix that enters it (or None where none can be made) and the
    directory."""
    ro = os.path.join(d, "ro")
    os.mkdir(ro)
    with open(os.path.join(ro, "keep"), "w"):
        pass
    if os.geteuid() != 0:
        os.chmod(ro, 0o555)
        return [], ro
    prefix, _ = netns.prefix(("--mount", "--propagation", "private"))
    if prefix is None:
        return None, ro
    prefix += ["sh", "-c", 'mount -t tmpfs -o ro tmpfs "$0" && exec "$@"', ro]
    if subprocess.run(prefix + ["true"], capture_output=True).returncode != 0:
        return None, ro
    return prefix, ro


def refused(via, prefix, image, path, words):
    """What is wrong with a run on a state path it must refuse."""
    before = model.snapshot(path)
    with model.Switch(via, prefix, image, path) as switch:
        argv, env = switch.command(["miiw", "1", "4", "55"])
        r = run.run(argv, "separate", env, timeout=TIMEOUT)
        lines = r.streams["stderr"].decode(errors="replace").splitlines()
        problems = []
        if r.status != 125 or r.streams["stdout"] != b"":
            problems.append("status %r, stdout %r" % (r.status, r.streams["stdout"]))
        if len(lines) != 1 or not lines[0].startswith(switch.refusal_prefix()) or words not in lines[0]:
            problems.append("stderr %r, expected one line with %r" % (r.streams["stderr"], words))
        if switch.requests():
            problems.append("requests were made: %r" % switch.requests())
    if model.snapshot(path) != before:
        problems.append("the state path changed")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--via", required=True, choices=model.VIAS)
    ap.add_argument("--image", required=True, help="swadm (sim) or swadm-inproc (inproc)")
    ap.add_argument("--sim")
    ap.add_argument("--emulator", default="")
    args = ap.parse_args()
    if args.via == "sim":
        why = model.sim_unusable(args.sim)
        if why:
            skip(why)
        prefix = [args.sim]
    else:
        prefix = run.emulator_prefix(args.emulator)
        if prefix is None:
            skip("emulator %r not found" % args.emulator)

    with tempfile.TemporaryDirectory(prefix="swadm-state-paths-") as d:
        # Catches a state path that cannot be kept taken for a fresh switch
        # (the write reported as done, then lost), a special file read
        # forever, and a refused run that changed something.
        for n, (what, make, words) in enumerate(CASES):
            path = make(d, "state%d" % n)
            results.check("state path: %s is refused before the run" % what,
                          refused(args.via, prefix, args.image, path, words))
        ro_prefix, ro = read_only_dir(d)
        if ro_prefix is None:
            results.check("a read-only directory can be made here", ["no unshare --mount"])
        else:
            results.check("state path: a read-only directory is refused before the run",
                          refused(args.via, ro_prefix + prefix, args.image, os.path.join(ro, "state"),
                                  "Read-only file system" if os.geteuid() == 0 else "Permission denied"))

        # Catches a log line that could not be written taken for a request
        # served: the line is lost, the write done and the run reported fine.
        with model.Switch(args.via, prefix, args.image, os.path.join(d, "logged"),
                          log_path="/dev/full") as switch:
            argv, env = switch.command(["miiw", "1", "4", "55"])
            r = run.run(argv, "separate", env, timeout=TIMEOUT)
            lines = r.streams["stderr"].decode(errors="replace").splitlines()
            ok = (r.status == 125
                  and r.streams["stdout"] == texts.value_line(0x55) + b"\n" + texts.WRITE_FAILED + b"\n"
                  and len(lines) == 1
                  and lines[0].startswith(switch.line_prefix() + "the log could not be written: ")
                  and switch.state() == model.POWER_ON_STATE)
            results.check("a log line that cannot be written fails the request and the run",
                          [] if ok else ["%r, state %r" % (r, switch.state())])

        # Catches writes of one run lost by the next (the state not reloaded).
        with model.Switch(args.via, prefix, args.image, os.path.join(d, "good")) as switch:
            outs = []
            for words in (["miiw", "1", "4", "61"], ["miiw", "2", "4", "62"], ["miir", "1", "4"],
                          ["miir", "2", "4"]):
                argv, env = switch.command(words)
                outs.append(run.run(argv, "separate", env, timeout=TIMEOUT).streams["stdout"])
            want = [b"value==61\n", b"value==62\n", b"reg 1.4 ==61\n", b"reg 2.4 ==62\n"]
            results.check("runs one after another keep each other's writes",
                          [] if outs == want else ["stdout %r" % outs])
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
