#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The state and log paths a model of the driver must refuse, one table for
both places (lab.model.Switch): each stops the run before swadm prints or
sends anything, with one line naming the cause and status 125, within a
bound, and changes and makes nothing. Among them, the path rule's
refusals: a folder others may write, a folder or a link of another user
(those need root). Then a good path, through a folder link of the
caller's, keeps every write from one run to the next, and a log on a full
disk never holds half a line.

  --where sim     the image under swadm-sim (--sim)
  --where inproc  swadm-inproc as --image, run directly or under --emulator

Exit status: 0 every check held, 1 one did not, 77 the place cannot be set
up here (lab.skip: with SWADM_NO_SKIP=1, 1).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from lab import model, netns, results, run, users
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


def through_linked_folder(d, name, owner=None):
    """A path whose folder is a symbolic link to a real one; the link is
    owner's (None: the caller's)."""
    real = directory(d, name + ".real")
    link = os.path.join(d, name + ".link")
    os.symlink(os.path.basename(real), link)
    if owner is not None:
        os.lchown(link, owner, -1)
    return os.path.join(link, name)


def link_to_missing(suffix):
    """A good state file whose name+suffix is a link to a file not there
    yet, in a folder of its own: following it would make that file."""
    def make(d, name):
        path = file_of(b"vlan on\n")(d, name)
        elsewhere = directory(d, name + ".elsewhere")
        os.symlink(os.path.join(elsewhere, "made"), path + suffix)
        return path
    return make


def nobodys_link_to_missing(d, name):
    """A log path that is nobody's symbolic link to a file not there yet."""
    elsewhere = directory(d, name + ".elsewhere")
    os.symlink(os.path.join(elsewhere, "made"), os.path.join(d, name))
    os.lchown(os.path.join(d, name), users.NOBODY, -1)
    return os.path.join(d, name)


def in_folder(mode, group=None, owner=None):
    """A path in a folder of that mode (its group and owner set when
    given)."""
    def make(d, name):
        folder = directory(d, name + ".folder")
        os.chown(folder, -1 if owner is None else owner, -1 if group is None else group)
        os.chmod(folder, mode)
        return os.path.join(folder, name)
    return make


def hard_link_to(mode):
    """A path that is a second name of a file elsewhere (of that mode)."""
    def make(d, name):
        victim = file_of(b"vlan on\n")(d, name + ".victim")
        os.chmod(victim, mode)
        os.link(victim, os.path.join(d, name))
        return os.path.join(d, name)
    return make


def lock_linked_to_victim(d, name):
    """A good state file whose lock is a second name of a file of the
    caller's elsewhere: taken as the lock, that file would get its mode."""
    path = file_of(b"vlan on\n")(d, name)
    os.link(file_of(b"victim\n")(d, name + ".victim"), path + ".lock")
    return path


# A group other than root's for the folder its group may write.
OTHER_GROUP = os.getegid() or users.NOBODY
# Rows that need another user's folder or link: only root can make them.
AS_ROOT = os.geteuid() == 0

# (what, the path it makes: "state" or "log", how the path is made in a
# folder, words its line must hold)
CASES = [
    ("state", "a file of NUL bytes", file_of(b"\0" * 64), "NUL"),
    ("state", "a NUL after a good line", file_of(b"vlan on\0garbage\n"), "NUL"),
    ("state", "garbage after a setting", file_of(b"vlan on garbage\n"), "line 1"),
    ("state", "a bad second line", file_of(b"vlan on\nmii 1 4 0x10000\n"), "line 2"),
    ("state", "a file over the size limit", file_of(b"# padding\n" * 7000), "larger"),
    # Catches a file of comments (as many under /etc) taken for a fresh
    # switch and written over by the first change; and a file that sets no
    # setting, which no model writes.
    ("state", "a file of comments only", file_of(b"# a configuration file\n#\n\n"), "not a state file"),
    ("state", "a file of registers only", file_of(b"mii 1 4 0x61\n"), "not a state file"),
    ("state", "a setting twice", file_of(b"vlan on\nvlan off\n"), "line 2"),
    ("state", "a directory", directory, "directory"),
    ("state", "/dev/zero", lambda d, name: "/dev/zero", "device"),
    ("state", "a FIFO", fifo, "FIFO"),
    ("state", "a missing directory", lambda d, name: os.path.join(d, "missing", name), "No such file"),
    ("state", "a lock that cannot be taken", locked, ".lock"),
    ("state", "a file with a second hard link", second_link, "hard links"),
    # Catches the lock opened through a link, making the file it names.
    ("state", "a lock that is a link to a missing file", link_to_missing(".lock"), "symbolic link"),
    # Catches a lock with a second name taken and given the lock's mode
    # (as root, a link another user made to any file of root's).
    ("state", "a lock with a second hard link", lock_linked_to_victim, "hard links"),
    # Catches a FIFO as the log hanging the run until someone reads it.
    ("log", "a FIFO as the log", fifo, "FIFO"),
    # Catches a device as the log taken for one (its lines go nowhere).
    ("log", "/dev/full as the log", lambda d, name: "/dev/full", "device"),
    # Catches lines appended through a second name to the file it shares
    # (as root, a link another user made to any file of root's).
    ("log", "a log with a second hard link", hard_link_to(0o666), "hard links"),
    # Catches a folder on the path that someone else may change (a link
    # put there, the folder renamed), with a refusal that says what to
    # change: for a group, what a umask of 002 leaves.
    ("state", "a folder other users may write", in_folder(0o777), "chmod go-w"),
    ("state", "a folder its group may write", in_folder(0o775, group=OTHER_GROUP), "chmod g-w"),
    ("log", "a folder its group may write", in_folder(0o775, group=OTHER_GROUP), "chmod g-w"),
]
if AS_ROOT:
    CASES += [
        # Catches a folder of another user's on the path: its owner may
        # rename it or put a link in it while root's run goes on.
        ("state", "a folder of another user", in_folder(0o755, owner=users.NOBODY), "another user"),
        # Catches another user's link followed, among the folders or as the
        # file itself, making or writing a file where that user chose.
        ("state", "another user's link among the folders",
         lambda d, name: through_linked_folder(d, name, users.NOBODY), "symbolic link of another user"),
        ("log", "another user's link among the folders",
         lambda d, name: through_linked_folder(d, name, users.NOBODY), "symbolic link of another user"),
        ("log", "another user's link to a missing file", nobodys_link_to_missing,
         "symbolic link of another user"),
    ]


def namespace_with(d, name, mount):
    """A folder d/name with a tmpfs mounted on it (mount options `mount`) in
    a private mount namespace (and a network one, lab.netns): the argv
    prefix that enters it, or None where none can be made."""
    prefix, _ = netns.prefix(("--mount", "--propagation", "private"))
    if prefix is None:
        return None
    prefix = prefix + ["sh", "-c", 'mount -t tmpfs -o %s tmpfs "$0" && exec "$@"' % mount,
                       os.path.join(d, name)]
    if subprocess.run(prefix + ["true"], capture_output=True).returncode != 0:
        return None
    return prefix


def read_only_dir(d):
    """A directory no one may write into, root included: a read-only tmpfs
    where it can be mounted. The argv prefix that enters it (or None where
    none can be made) and the directory."""
    ro = os.path.join(d, "ro")
    os.mkdir(ro)
    with open(os.path.join(ro, "keep"), "w"):
        pass
    if os.geteuid() != 0:
        os.chmod(ro, 0o555)
        return [], ro
    return namespace_with(d, "ro", "ro"), ro


def tree(d):
    """Every name under d, what it is and its mode, links not followed."""
    found = {}
    for top, dirs, files in os.walk(d):
        for name in dirs + files:
            path = os.path.join(top, name)
            found[path] = (model.snapshot(path), os.lstat(path).st_mode)
    return found


def refused(where, prefix, image, role, path, words, d):
    """What is wrong with a run on a state or log path it must refuse."""
    before = tree(d), model.snapshot(path)
    state = path if role == "state" else path + ".state"
    with model.Switch(where, prefix, image, state, log_path=path if role == "log" else None) as switch:
        argv, env = switch.command(["miiw", "1", "4", "55"])
        r = run.run(argv, "separate", env, timeout=TIMEOUT)
        lines = r.streams["stderr"].decode(errors="replace").splitlines()
        problems = []
        if r.status != 125 or r.streams["stdout"] != b"":
            problems.append("status %r, stdout %r" % (r.status, r.streams["stdout"]))
        start = switch.refusal_prefix() if role == "state" else switch.log_refusal_prefix()
        if len(lines) != 1 or not lines[0].startswith(start) or words not in lines[0]:
            problems.append("stderr %r, expected one line with %r" % (r.streams["stderr"], words))
        # (A log that is not a file is not read: a FIFO would block.)
        if role == "state" and switch.requests():
            problems.append("requests were made: %r" % switch.requests())
    if (tree(d), model.snapshot(path)) != before:
        problems.append("something was made or changed")
    return problems


def check_table(args, prefix, d):
    """Catches a state or log path that cannot be kept taken for a fresh
    switch (the write reported as done, then lost), a special file read or
    written forever, a link followed, and a refused run that changed or
    made something; then writes of one run lost by the next (the state not
    reloaded), through a folder that is a link of the caller's, which the
    rule follows."""
    if not AS_ROOT:
        results.unavailable("paths with another user's folder or link", "needs root")
    for n, (role, what, make, words) in enumerate(CASES):
        path = make(d, "%s%d" % (role, n))
        results.check("%s path: %s is refused before the run" % (role, what),
                      refused(args.where, prefix, args.image, role, path, words, d))
    with model.Switch(args.where, prefix, args.image, through_linked_folder(d, "good")) as switch:
        outs = []
        for words in (["miiw", "1", "4", "61"], ["miiw", "2", "4", "62"], ["miir", "1", "4"],
                      ["miir", "2", "4"]):
            argv, env = switch.command(words)
            outs.append(run.run(argv, "separate", env, timeout=TIMEOUT).streams["stdout"])
        want = [b"value==61\n", b"value==62\n", b"reg 1.4 ==61\n", b"reg 2.4 ==62\n"]
        results.check("runs one after another keep each other's writes, through a folder link",
                      [] if outs == want else ["stdout %r" % outs])


def check_read_only(args, prefix, d):
    ro_prefix, ro = read_only_dir(d)
    if ro_prefix is None:
        results.check("a read-only directory can be made here", ["no unshare --mount"])
        return
    results.check("state path: a read-only directory is refused before the run",
                  refused(args.where, ro_prefix + prefix, args.image, "state", os.path.join(ro, "state"),
                          "Read-only file system" if os.geteuid() == 0 else "Permission denied", ro))


# The runs of the full-disk check, in the namespace where the disk is.
RUNS_ON_FULL_DISK = r"""
out=$1
shift
: >"$out.err"
i=0
while [ $i -lt 140 ]; do
    "$@" >/dev/null 2>>"$out.err"
    echo $? >>"$out.status"
    i=$((i + 1))
done
cat "$0/log" >"$out.log"
"""


def check_full_log(args, prefix, d):
    """Catches a log line torn on a full disk (8 KB), the next entry
    merging into it, and a line that could not be written taken for a
    request served: runs one after another until the log is full."""
    full = os.path.join(d, "full")
    os.mkdir(full)
    enter = namespace_with(d, "full", "size=8k")
    if enter is None:
        results.unavailable("a log on a full disk", "no unshare --mount here")
        return
    with model.Switch(args.where, prefix, args.image, os.path.join(d, "logged")) as switch:
        argv, env = switch.command(["miiw", "1", "4", "55"])
        run.run(argv, "separate", env, timeout=TIMEOUT)
        per_run = len(switch.requests())
    out = os.path.join(d, "full-runs")
    with model.Switch(args.where, prefix, args.image, os.path.join(d, "logged"),
                      log_path=os.path.join(full, "log")) as switch:
        argv, env = switch.command(["miiw", "1", "4", "55"])
        r = run.run(enter + ["sh", "-c", RUNS_ON_FULL_DISK, full, out] + argv, "separate", env,
                    timeout=10 * TIMEOUT)
        line = switch.line_prefix() + "the log could not be written: "
    with open(out + ".log", "rb") as f:
        log = f.read()
    with open(out + ".status") as f:
        statuses = f.read().split()
    with open(out + ".err", errors="replace") as f:
        errors = f.read().splitlines()
    problems = []
    try:
        entries = [json.loads(l) for l in log.decode().splitlines()]
    except ValueError as e:
        problems.append("a line that is not JSON: %s" % e)
        entries = []
    if not log.endswith(b"\n") or len(entries) != per_run * statuses.count("0"):
        problems.append("log of %d bytes, %d entries for %d runs served: ends %r"
                        % (len(log), len(entries), statuses.count("0"), log[-60:]))
    if r.status != 0 or set(statuses) != {"0", "125"} or not all(e.startswith(line) for e in errors):
        problems.append("status %r, statuses %r, stderr %r" % (r.status, sorted(set(statuses)), errors[:3]))
    results.check("a log on a full disk holds whole lines only, and each one lost is reported",
                  problems)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--where", required=True, choices=model.WHERE)
    ap.add_argument("--image", required=True, help="swadm (sim) or swadm-inproc (inproc)")
    ap.add_argument("--sim")
    ap.add_argument("--emulator", default="")
    args = ap.parse_args()
    if args.where == "sim":
        why = model.sim_unusable(args.sim)
        if why:
            skip(why)
        prefix = [args.sim]
    else:
        prefix = run.emulator_prefix(args.emulator)
        if prefix is None:
            skip("emulator %r not found" % args.emulator)

    with tempfile.TemporaryDirectory(prefix="swadm-state-paths-") as d:
        check_table(args, prefix, d)
        check_read_only(args, prefix, d)
        check_full_log(args, prefix, d)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
