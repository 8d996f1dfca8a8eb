#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The supervisor swadm-sim from outside: how it answers raw requests (through
swadm-sim-probe), that it never runs a command without its filter, that it
leaves no child behind when it is killed, its exit statuses, the state it
keeps and shows, parallel writers, logs it cannot write, its own failures,
pid namespaces and a /proc mounted over, signals while it waits for the
state's lock (as PID 1 too), what a root run leaves of another user's
files and links, kills at each of its system calls, closed standard streams
and signals its parent ignored.
The state paths it must refuse are state_path_test.py's table, for both
places (sim, inproc); the rows here need what only swadm-sim has (--reset) or another user.

Some checks need root (another user through setpriv, pid namespaces) or
strace; where those are missing they are skipped, and in CI
(SWADM_NO_SKIP=1) they fail.

Exit status: 0 all checks passed, 1 one failed, 77 seccomp user
notifications are not available here (lab.skip: with SWADM_NO_SKIP=1, 1).
"""
import argparse
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from lab import ROOT, abi, commands, conformance, errnos, faults, model, netns, results, texts, users
from lab import run as hrun
from lab.run import wait_for
from lab.skip import skip

TIMEOUT = 20
CONFORMANCE = os.path.join(ROOT, "model", "conformance.txt")


def check(what, ok, detail=""):
    results.check(what, [] if ok else [detail or "it did not hold"])


def unavailable(what):
    """A check that cannot be set up here: a failure in CI, a skip elsewhere."""
    results.unavailable(what, "cannot be set up here")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=TIMEOUT, **kw)


# A caller that makes one Get_Lan_Mii request itself, after it made itself
# undumpable (PR_SET_DUMPABLE 0) when its first argument says so: then the
# request code and the ten words as arguments; prints "ok REGVALUE" or
# "errno N".
CALLER = r"""
import ctypes, fcntl, socket, struct, sys
if sys.argv[1] == "undumpable":
    ctypes.CDLL(None, use_errno=True).prctl(4, 0, 0, 0, 0)
rec = (ctypes.c_uint32 * 10)(*[int(w) for w in sys.argv[3:13]])
s = socket.socket()
ifr = bytearray(struct.pack("16sP", b"eth0", ctypes.addressof(rec)).ljust(40, b"\0"))
try:
    fcntl.ioctl(s.fileno(), int(sys.argv[2]), ifr)
    print("ok", rec[4])
except OSError as e:
    print("errno", e.errno)
"""


def reachable_copy(path, d):
    """A copy of path in d that any user may run: the checks made as nobody
    must not depend on the checkout's own folder letting nobody in (a clone
    in a mktemp -d folder does not)."""
    where = os.path.join(d, "reachable")
    os.makedirs(where, exist_ok=True)
    for folder in (d, where):
        os.chmod(folder, 0o755)
    copy = os.path.join(where, os.path.basename(path))
    if not os.path.exists(copy):
        shutil.copy(path, copy)
        os.chmod(copy, 0o755)
    return copy


def caller_of(python, undumpable=True):
    """argv of CALLER reading register 0.2."""
    return ([python, "-c", CALLER, "undumpable" if undumpable else "dumpable",
             str(commands.code_for("Get_Lan_Mii"))]
            + [str(w) for w in abi.record("Get_Lan_Mii", phyaddr=0, regid=2)])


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
    """The mii lines of the state file as {(phy, reg): value} (read as
    they are: --show, as root, refuses a folder of another user's)."""
    return {(int(a), int(r)): int(v, 16)
            for a, r, v in re.findall(r"^mii (\d+) (\d+) 0x([0-9a-f]{4})$", model.read_state(state), re.M)}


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
    ended = [(p.wait(timeout=TIMEOUT), p.stdout.read(), p.stderr.read()) for p in procs]
    done.set()
    t.join()
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    bad = [r for r in ended if r[0] != 0 or r[2] != b""]
    have = shown_registers(sim, state)
    lost = [(phy, reg) for phy, reg, v in targets if have.get((phy, reg)) != v]
    # Catches writes lost between parallel runs (the whole file rewritten
    # from a copy loaded before another run's change) and a torn file seen
    # by a reader.
    check("50 parallel writers to one state file lose nothing",
          not bad and not lost and not torn,
          "failed runs %r, lost %r, torn reads %d" % (bad[:3], lost, len(torn)))


def state_file_cases(d, base, nobody, held):
    """The rows of check_state_files: (what, state path, argv prefix, words
    in the message, options, other paths that must stay as they are), with
    their fixtures made under d; a lock a row holds goes into held."""
    def write(name, data, where=base):
        path = os.path.join(where, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def directory(name, mode, owner=0):
        path = os.path.join(d, name)
        os.mkdir(path)
        os.chown(path, owner, -1)
        os.chmod(path, mode)
        return path

    def link_of(uid, where, name, target):
        link = os.path.join(where, name)
        os.symlink(target, link)
        os.lchown(link, uid, -1)
        return link

    def owned(path, uid, mode):
        os.chown(path, uid, -1)
        os.chmod(path, mode)
        return path

    cases = [
        ("a text file, with --reset", write("notes.txt", b"notes\n"), [], "line 1", ["--reset"], []),
    ]
    if nobody is None:
        unavailable("state files of another user (needs root and setpriv)")
        return cases
    uid = users.NOBODY
    # A link of the user nobody's in a sticky, world-writable directory,
    # to a file of root's: root must not follow it.
    tmp = directory("tmp", 0o1777)
    cases.append(("another user's link in a sticky directory, with --reset",
                  link_of(uid, tmp, "theirs", write("victim", b"vlan on\n", tmp)), [],
                  "symbolic link", ["--reset"], []))
    # The same in a folder of nobody's, which is not sticky, and to a file
    # not there yet, which following it would make: the folder itself is
    # another user's, which nobody may change under root's run.
    theirs = directory("theirs", 0o755, uid)
    cases.append(("another user's link in their folder, with --reset",
                  link_of(uid, theirs, "their-link", write("victim2", b"vlan on\n")), [],
                  "another user", ["--reset"], []))
    cases.append(("another user's link to a missing file",
                  link_of(uid, theirs, "dangling", os.path.join(base, "made")), [],
                  "another user", [], []))
    # A lock nobody made beside a state of root's: nobody could hold it
    # for ever.
    beside = write("their-lock", b"vlan on\n")
    os.chown(write("their-lock.lock", b""), uid, -1)
    cases.append(("a lock of another user beside root's state", beside, [], ".lock", [], []))
    # A state and lock of root's in a sticky directory: nobody may not
    # rename over them.
    sticky = directory("sticky", 0o1777)
    for name in ("state", "state.lock"):
        os.chmod(write(name, b"", sticky), 0o666)
    cases.append(("another user's state in a sticky directory", os.path.join(sticky, "state"),
                  nobody, "sticky", [], []))
    # A directory nobody may write into but not read: it cannot be synced
    # after a change.
    unreadable = directory("unreadable", 0o300, uid)
    cases.append(("a directory that cannot be read", os.path.join(unreadable, "state"),
                  nobody, "Permission denied", [], []))
    # In a sticky folder, the second name of a file of root's that nobody
    # may write (protected_hardlinks lets nobody link it) as the lock, or
    # as the log: root would give it the lock's mode, or append to it.
    shared = directory("shared", 0o1777)
    victim = owned(write("victim3", b"root's\n"), 0, 0o666)
    os.link(victim, os.path.join(shared, "s5.lock"))
    cases.append(("a lock that is a hard link of root's file, in a sticky folder",
                  os.path.join(shared, "s5"), [], "hard links", [], [victim]))
    log_victim = owned(write("victim4", b"root's\n"), 0, 0o666)
    os.link(log_victim, os.path.join(shared, "log6"))
    cases.append(("a log that is a hard link of root's file, in a sticky folder",
                  os.path.join(shared, "s6"), [], "hard links",
                  ["--log", os.path.join(shared, "log6")], [log_victim]))
    # A state and its lock that the user nobody made in a sticky folder and
    # holds locked: root would wait for ever.
    state8 = owned(write("s8", b"vlan on\n", shared), uid, 0o644)
    lock8 = owned(write("s8.lock", b"", shared), uid, 0o600)
    held.append(open(lock8, "rb"))
    fcntl.flock(held[-1], fcntl.LOCK_EX)
    cases.append(("another user's state and lock, held, in a sticky folder", state8, [],
                  "another user", [], []))
    # Runs of nobody's that are refused: root's state in nobody's own
    # folder, whose owner nobody cannot keep, and a log nobody may not
    # write; neither may leave a lock behind (nobody's, which every later
    # run would refuse).
    mine = directory("nobodys", 0o755, uid)
    state12 = owned(write("s12", b"vlan on\n", mine), 0, 0o666)
    cases.append(("root's state in nobody's folder, run by nobody", state12, nobody, "owner", [], []))
    rootlog = owned(write("rootlog", b""), 0, 0o644)
    cases.append(("a log nobody may not write, run by nobody", os.path.join(mine, "s13"), nobody,
                  "Permission denied", ["--log", rootlog], [rootlog]))
    return cases


def everything_at(path, watched=()):
    """What a refused run must leave as it was: the path, the file it
    leads to, their locks, and the paths watched, with their modes."""
    real = os.path.realpath(path)

    def mode(p):
        try:
            return os.lstat(p).st_mode
        except FileNotFoundError:
            return None
    return [(model.snapshot(p), mode(p))
            for p in [path, real, path + ".lock", real + ".lock"] + list(watched)]


def refused_before_run(sim, image, marks, case):
    """What is wrong with one row of check_state_files."""
    what, path, prefix, words, options, watched = case
    before = everything_at(path, watched)
    marker = os.path.join(marks, "ran")
    try:
        # A bound on a hang (a FIFO opened, a device read to its end, a
        # lock held for ever), not a measure of speed.
        p = subprocess.run(prefix + [sim, "--state", path] + options
                           + ["--", "sh", "-c", 'touch "$0"; exec "$1" miiw 1 4 55', marker, image],
                           capture_output=True, timeout=TIMEOUT)
        status, out, err = p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        status, out, err = "timeout", b"", b""
    lines = err.decode(errors="replace").splitlines()
    ran = os.path.exists(marker)
    if ran:
        os.unlink(marker)
    after = everything_at(path, watched)
    if (status == 125 and out == b"" and len(lines) == 1 and words in lines[0]
            and lines[0].startswith("swadm-sim: ") and not ran and after == before):
        return []
    return ["status %r, stdout %r, stderr %r, ran %r, %r then %r"
            % (status, out, err, ran, before, after)]


def check_state_files(sim, image, d):
    """State paths to refuse that only swadm-sim can be given (--reset) or
    that need another user (the rest are state_path_test.py's table): a
    clear error before the command runs, and no change."""
    base = os.path.join(d, "files")
    os.mkdir(base)
    # Where the rows run as nobody can reach, and mark that they ran.
    os.chmod(d, 0o755)
    marks = os.path.join(d, "marks")
    os.mkdir(marks)
    os.chmod(marks, 0o777)
    held = []
    for case in state_file_cases(d, base, users.prefix(), held):
        # Catches a state path that cannot be kept taken for a fresh switch
        # (the write reported as done, then lost), a file that is not a
        # state replaced by --reset, a link of another user's followed (into
        # root's file, or making one), a second name of root's file taken
        # for the lock or the log, a lock or state another user could hold
        # for ever, and a refused run that changed or made something.
        results.check("state file: %s is refused before the run, and nothing changes" % case[0],
                      refused_before_run(sim, image, marks, case))
    for f in held:
        f.close()


def check_owners(sim, image, d):
    """What a root run leaves: the state's owner and mode as they were, a
    lock of the state's owner that only those who may write the state can
    open, so that nobody else can hold up a run."""
    nobody = users.prefix()
    if nobody is None:
        unavailable("owners of the state and its lock (needs root and setpriv)")
        return
    uid = users.NOBODY
    os.chmod(d, 0o755)
    cases = [
        # (what, the state's owner (None: no state yet), its mode, may nobody lock it)
        ("a new state of root's", None, None, False),
        ("root's state, mode 0644", 0, 0o644, False),
        ("nobody's state, mode 0640", uid, 0o640, True),
    ]
    flock = shutil.which("flock")
    for n, (what, owner, mode, nobody_may) in enumerate(cases):
        where = os.path.join(d, "owners%d" % n)
        os.mkdir(where, 0o755)
        state = os.path.join(where, "state")
        if owner is not None:
            with open(state, "w") as f:
                f.write("vlan on\n")
            os.chown(state, owner, -1)
            os.chmod(state, mode)
        p = run([sim, "--state", state, "--", image, "miiw", "1", "4", "55"])
        st, lock = os.stat(state), os.stat(state + ".lock")
        want = (owner or 0, mode or (0o666 & ~current_umask()))
        locked = run(nobody + [flock, "-n", "-s", state + ".lock", "true"]).returncode == 0
        # Catches a root run that takes over another user's state or
        # changes its mode, and a lock (0644 before) that anybody may open
        # and hold, stalling every root run for ever.
        check("a root run on %s keeps its owner and mode, and its lock is the owner's" % what,
              p.returncode == 0 and (st.st_uid, st.st_mode & 0o7777) == want
              and lock.st_uid == st.st_uid and lock.st_mode & 0o077 == 0 and locked == nobody_may,
              "status %r, state %d %o, lock %d %o, nobody locked it %r"
              % (p.returncode, st.st_uid, st.st_mode & 0o7777, lock.st_uid, lock.st_mode & 0o7777, locked))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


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
    # state's folder goes away under the running command, or a file-size
    # limit of the caller's (ulimit -f) stops the write (which must not end
    # the supervisor by SIGXFSZ, leaving the request ENOSYS).
    gone = os.path.join(d, "gone")
    os.mkdir(gone)
    for what, argv, limit in (
            ("its folder removed", ["sh", "-c", 'rmdir "$0" && exec "$1" miiw 1 4 55', gone, image], None),
            ("a file-size limit", [image, "miiw", "1", "4", "55"], 0)):
        p = subprocess.run([sim, "--state", os.path.join(d, "limited") if limit is not None
                            else os.path.join(gone, "state"), "--"] + argv, capture_output=True,
                           timeout=TIMEOUT,
                           preexec_fn=None if limit is None else
                           lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        lines = p.stderr.decode(errors="replace").splitlines()
        check("a state that cannot be kept (%s) fails the request and the run" % what,
              p.returncode == 125 and p.stdout == texts.value_line(0x55) + b"\n" + texts.WRITE_FAILED + b"\n"
              and len(lines) == 1 and lines[0].startswith("swadm-sim: the state could not be kept: "),
              repr(p))

    # Catches a change that was kept reported as lost, when only the sync
    # of its directory failed: the directory turns unreadable under the
    # running command.
    nobody = users.prefix()
    if nobody is not None:
        os.chmod(d, 0o755)
        unsynced = os.path.join(d, "unsynced")
        os.mkdir(unsynced)
        os.chown(unsynced, users.NOBODY, -1)
        state = os.path.join(unsynced, "state")
        p = run(nobody + [reachable_copy(sim, d), "--state", state, "--", "sh", "-c",
                          'chmod 300 "$0" && exec "$1" miiw 1 4 55', unsynced,
                          reachable_copy(image, d)])
        os.chmod(unsynced, 0o755)
        lines = p.stderr.decode(errors="replace").splitlines()
        check("a change kept whose directory cannot be synced is reported as such",
              p.returncode == 125 and p.stdout == texts.value_line(0x55) + b"\n" and len(lines) == 1
              and lines[0].startswith("swadm-sim: the state was changed, but may not outlive a crash: ")
              and shown_registers(sim, state).get((1, 4)) == 0x55, repr(p))
    else:
        unavailable("a directory that turns unreadable (needs root and setpriv)")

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


def check_own_failures(sim, image, d, static):
    """Failures of the supervisor itself, not of the caller's request: one
    line that names it, and 125."""
    where = os.path.join(d, "own")
    os.mkdir(where)
    os.chmod(where, 0o1777)
    miiw = [image, "miiw", "1", "4", "55"]
    cases = [
        # (what, argv prefix, limit of descriptors, command, words in the
        # message): at 8 the caller's memory cannot be opened, at 9 its
        # mappings (the state's folder is held from the start).
        ("8 descriptors", [], 8, miiw, "cannot reach the caller"),
        ("9 descriptors", [], 9, miiw, "cannot reach the caller"),
    ]
    if static:
        cases.append(("3 descriptors", [], 3, miiw, "Too many open files"))
    nobody = users.prefix()
    # The system's python, which nobody may run too.
    system_python = shutil.which("python3", path=os.defpath)
    if nobody is not None and system_python is not None:
        hidden = os.path.join(d, "exec-only")
        os.mkdir(hidden)
        os.chmod(hidden, 0o755)
        copy = os.path.join(hidden, "swadm")
        shutil.copy(image, copy)
        os.chmod(copy, 0o111)
        cases += [
            ("an undumpable caller, as another user", nobody, None, caller_of(system_python),
             "/mem: Permission denied"),
            ("an execute-only image, as another user", nobody, None, [copy] + miiw[1:],
             "/mem: Permission denied"),
        ]
    else:
        unavailable("callers the supervisor may not read (needs root, setpriv and /usr/bin/python3)")
    for n, (what, prefix, limit, command, words) in enumerate(cases):
        state = os.path.join(where, "state%d" % n)
        p = subprocess.run(prefix + [sim, "--state", state, "--"] + command, capture_output=True,
                           timeout=TIMEOUT, preexec_fn=hrun.limit(limit))
        lines = p.stderr.decode(errors="replace").splitlines()
        # Catches the supervisor's own failure handed to the caller as its
        # EFAULT, with the run reported fine.
        check("the supervisor's own failure (%s) ends the run with 125 and says so" % what,
              p.returncode == 125 and len(lines) == 1 and lines[0].startswith("swadm-sim: ")
              and words in lines[0] and (1, 4) not in shown_registers(sim, state), repr(p))


def check_pid_namespaces(sim, image, d):
    """A caller in a pid namespace: /proc must be of that namespace."""
    shared_proc, _ = netns.prefix(("--pid", "--fork"))
    own_proc, _ = netns.prefix(("--pid", "--fork", "--mount-proc"))
    if os.geteuid() != 0 or shared_proc is None or own_proc is None:
        unavailable("pid namespaces (needs root and unshare)")
        return
    state = os.path.join(d, "pidns")
    marker = os.path.join(d, "ran")
    argv = [sim, "--state", state, "--", "sh", "-c", 'touch "$0"; exec "$1" miir 1 2', marker, image]
    p = run(shared_proc + argv)
    lines = p.stderr.decode(errors="replace").splitlines()
    # Catches /proc/ID of another namespace taken for the caller: another
    # process's memory read and written (or kthreadd's, and EFAULT).
    check("a /proc of another pid namespace is refused before the run",
          p.returncode == 125 and p.stdout == b"" and len(lines) == 1 and "pid namespace" in lines[0]
          and not os.path.exists(marker), repr(p))
    p = run(own_proc + argv)
    check("with its own /proc, a pid namespace is served",
          p.returncode == 0 and p.stdout == texts.register_line(1, 2, 0x243) + b"\n", repr(p))
    private_mounts, _ = netns.prefix(("--mount", "--propagation", "private"))
    if private_mounts is None:
        unavailable("a /proc mounted over (needs unshare --mount)")
        return
    # The caller is the system's python: a sanitizer's runtime needs /proc
    # to start.
    python = shutil.which("python3", path=os.defpath)
    p = run(private_mounts + hrun.NO_LEAK_CHECK + [sim, "--state", state, "--", "sh", "-c",
                                                   'mount -t tmpfs tmpfs /proc && exec "$0" "$@"']
            + caller_of(python, undumpable=False))
    # Catches the caller looked up in whatever is mounted on /proc after
    # the check: a tmpfs there (or another namespace's /proc) names no
    # process, or another one.
    check("a /proc mounted over after the start: the caller is still reached through the one checked",
          p.returncode == 0 and p.stdout == b"ok %d\n" % 0x243, repr(p))


# The command of check_signals_while_locked: waits for "$0" to exist, then
# writes a register.
WAIT_THEN_WRITE = 'while [ ! -e "$0" ]; do sleep 0.01; done; exec "$1" miiw 1 4 %x'


def waiting_for_lock(pid):
    with open("/proc/locks") as f:
        return any("->" in l and (" %d " % pid) in l for l in f)


def signal_while_locked(sim, image, d, n, sig, pid1, locked):
    """One row of check_signals_while_locked: what is wrong."""
    state = os.path.join(d, "waiting")
    kept = model.snapshot(state)
    go, err_path = os.path.join(d, "go"), os.path.join(d, "waiting.err")
    enter = netns.prefix(("--pid", "--fork", "--mount-proc"))[0] if pid1 else []
    with open(err_path, "w+b") as err:
        sup = subprocess.Popen(enter + [sim, "--state", state, "--", "sh", "-c", WAIT_THEN_WRITE % (0x70 + n),
                                        go, image], stdout=subprocess.DEVNULL, stderr=err)
        # swadm-sim itself: as PID 1 of a namespace, unshare's child.
        sim_pid = sup.pid
        if pid1 and wait_for(lambda: children_of(sup.pid)):
            sim_pid = children_of(sup.pid)[0]
        # The checks before the run take the lock too: it is held only
        # once the command runs.
        started = wait_for(lambda: children_of(sim_pid))
        kids = children_of(sim_pid)
        with open(state + ".lock", "r+") as lock:
            if locked:
                fcntl.flock(lock, fcntl.LOCK_EX)
            open(go, "w").close()
            blocked = not locked or wait_for(lambda: waiting_for_lock(sim_pid))
            said = None
            if sig is None:
                said = wait_for(lambda: b"waiting for the lock" in open(err_path, "rb").read())
            else:
                os.kill(sim_pid, sig)
            try:
                status = sup.wait(timeout=5 if sig else 0.5)
            except subprocess.TimeoutExpired:
                status = "still running"
        if status == "still running":
            status = "only once the lock was free: %r" % sup.wait(timeout=TIMEOUT)
        os.unlink(go)
        err.seek(0)
        stderr = err.read()
    gone = wait_for(lambda: not any(alive(k) for k in kids))
    if sig is None:
        want = [("swadm-sim: %s.lock: waiting for the lock, which process %d holds" % (state, os.getpid())).encode()]
        ok = said and stderr.splitlines() == want and shown_registers(sim, state).get((1, 4)) == 0x70 + n
    else:
        ok = status == (128 + sig if pid1 else -sig) and gone and model.snapshot(state) == kept
    if started and blocked and ok:
        return []
    return ["blocked %r, status %r, child gone %r, state %r, stderr %r"
            % (blocked, status, gone, model.snapshot(state), stderr)]


def check_signals_while_locked(sim, image, d):
    """A request that waits for the state's lock, and a signal meanwhile:
    the supervisor ends by it, and the change is not made; as PID 1 of a pid
    namespace too, where a signal's default action does nothing. A long
    wait is said, with the lock's holder."""
    state = os.path.join(d, "waiting")
    run([sim, "--state", state, "--reset"])
    cases = [
        # (what, signal (None: the lock is let go once the wait is said),
        # as PID 1, with the lock held)
        # Catches a signal held while the lock is awaited, and the change
        # then written all the same.
        ("SIGTERM while waiting for the state's lock", signal.SIGTERM, False, True),
        ("SIGINT while waiting for the state's lock", signal.SIGINT, False, True),
        ("SIGHUP while waiting for the state's lock", signal.SIGHUP, False, True),
        # Catches a supervisor as PID 1 that nothing but SIGKILL ends: the
        # kernel drops the signals it has no handler for.
        ("SIGTERM to PID 1 while waiting for the state's lock", signal.SIGTERM, True, True),
        ("SIGINT to PID 1 while waiting for the state's lock", signal.SIGINT, True, True),
        ("SIGTERM to PID 1 while the command runs", signal.SIGTERM, True, False),
        # Catches a wait for a lock that someone holds for ever, in silence.
        ("a long wait for the state's lock", None, False, True),
    ]
    for n, (what, sig, pid1, locked) in enumerate(cases):
        if pid1 and (os.geteuid() != 0 or netns.prefix(("--pid", "--fork", "--mount-proc"))[0] is None):
            unavailable("%s (needs root and unshare)" % what)
            continue
        ends = "is said, and the run goes on once the lock is free" if sig is None else \
            "ends the run without the change"
        results.check("%s %s" % (what, ends), signal_while_locked(sim, image, d, n, sig, pid1, locked))


def check_reset_one_hold(sim, image, d):
    """--reset stopped where it takes the state's lock, after its check,
    and a file of the user's put in the state's place meanwhile."""
    strace = shutil.which("strace")
    if strace is None:
        unavailable("--reset stopped on its way (needs strace)")
        return
    state = os.path.join(d, "reset-race")
    run([sim, "--state", state, "--", image, "vlan", "7"])
    trace = os.path.join(d, "reset-trace")
    p = subprocess.Popen(hrun.NO_LEAK_CHECK + [strace, "-o", trace, "-e", "trace=flock",
                          "-e", "inject=flock:signal=SIGSTOP:when=1", sim, "--state", state, "--reset"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def stopped():
        with open(trace) as f:
            return "stopped by SIGSTOP" in f.read()
    paused = wait_for(lambda: os.path.exists(trace) and stopped())
    with open(state + ".new", "w") as f:
        f.write("notes\n")
    os.rename(state + ".new", state)
    for k in children_of(p.pid):
        os.kill(k, signal.SIGCONT)
    out, err = p.communicate(timeout=TIMEOUT)
    with open(state, "rb") as f:
        text = f.read()
    # Catches --reset that checks the file and then writes under a lock
    # without looking again: a file put there meanwhile is replaced unread.
    check("a file put in the state's place while --reset runs is not replaced",
          paused and text == b"notes\n", "status %r, state %r, stderr %r" % (p.returncode, text, err))


def check_lookalike_temps(sim, image, d):
    """Files of the user's beside the state that only look like its
    temporary files: a change leaves them. The lock's second name that a
    run killed while it linked the lock into place left: the next run
    removes it."""
    where = os.path.join(d, "lookalikes")
    os.mkdir(where)
    state = os.path.join(where, "state")
    mine = ["state.partial.backup", "state.swadm-sim-partial.0123456789abcdef"]
    for name in mine:
        with open(os.path.join(where, name), "w") as f:
            f.write("mine\n")
    twin = os.path.join(where, "state.swadm-sim-partial.fedcba9876543210")
    with open(state + ".lock", "w"):
        pass
    os.chmod(state + ".lock", 0o600)
    os.link(state + ".lock", twin)
    p = run([sim, "--state", state, "--", image, "miiw", "1", "4", "55"])
    left = {n: model.snapshot(os.path.join(where, n)) for n in mine}
    # Catches the clean-up of a killed run's temporary file removing a
    # user's file of a like name, and the lock's second name kept (the
    # lock then has two links, and is refused for ever).
    check("a change leaves the user's files that look like its temporary files, "
          "and removes the lock's second name",
          p.returncode == 0 and all(v == ("file", b"mine\n") for v in left.values())
          and not os.path.exists(twin) and os.stat(state + ".lock").st_nlink == 1,
          "status %r, left %r, second name there %r" % (p, left, os.path.exists(twin)))


def check_killed_mid_save(sim, image, d):
    """A supervisor killed (kill -9) at each of its system calls in turn,
    while it changes the state: the state file is the old one or the new
    one, and the next run leaves no temporary file behind, and nothing else
    of the directory's."""
    if not shutil.which("strace"):
        unavailable("kills at each system call (needs strace)")
        return
    where = os.path.join(d, "killed")
    os.mkdir(where)
    state = os.path.join(where, "state")
    # Files of the user's that look like temporary names.
    for name in (".backup", ".partial.backup"):
        with open(state + name, "w") as f:
            f.write("mine\n")
    old_new = []
    for value in (0x62, 0x61):
        run([sim, "--state", state, "--", image, "miiw", "1", "4", "%x" % value])
        old_new.append(model.snapshot(state))
    change = [sim, "--state", state, "--", image, "miiw", "1", "4", "62"]
    trace = os.path.join(d, "trace")
    run(["strace", "-qq", "-o", trace] + change)
    with open(trace) as f:
        calls = re.findall(r"^(\w+)\(", f.read(), re.M)
    run([sim, "--state", state, "--", image, "miiw", "1", "4", "61"])
    # Each point: the Nth call of one system call (strace counts each
    # call's invocations on their own).
    points = sorted({(name, calls[:i + 1].count(name)) for i, name in enumerate(calls)})
    problems = []
    for name, n in points:
        run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=%s" % name,
             "-e", "inject=%s:signal=SIGKILL:when=%d" % (name, n)] + change)
        if model.snapshot(state) not in old_new:
            problems.append("%s #%d: state %r" % (name, n, model.snapshot(state)))
        run([sim, "--state", state, "--", image, "miiw", "1", "4", "61"])
        left = sorted(os.listdir(where))
        if left != ["state", "state.backup", "state.lock", "state.partial.backup"] or model.snapshot(state) != old_new[1]:
            problems.append("%s #%d: then %r, state %r" % (name, n, left, model.snapshot(state)))
    # Catches a state file torn or lost by a kill, temporary files piling
    # up from killed runs, and a clean-up that removes a file it did not
    # make.
    check("killed at each of its %d system calls, the state is the old or the new one, "
          "and the next run cleans up" % len(points),
          len(points) > 20 and not problems, "; ".join(problems[:5]))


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
        (["--state=", "rst", "x"], 2, b"", True),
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


def check_default_state(sim, image, d):
    """The state file when none is named: swadm-sim-state in the caller's
    own XDG_RUNTIME_DIR, and a refusal wherever that folder is not the
    caller's alone."""
    base = {k: v for k, v in os.environ.items() if k not in ("SWADM_SIM_STATE", "XDG_RUNTIME_DIR")}
    cwd = os.path.join(d, "default-cwd")
    os.makedirs(cwd, exist_ok=True)
    folders = {}
    for name, mode in (("own", 0o700), ("open", 0o777), ("sticky", 0o1777), ("nobody", 0o700)):
        folders[name] = os.path.join(d, "runtime-" + name)
        os.makedirs(folders[name], exist_ok=True)
        os.chmod(folders[name], mode)
    if os.geteuid() == 0:
        os.chown(folders["nobody"], users.NOBODY, -1)
        # Root's own runtime folder, inside a folder of nobody's.
        theirs = os.path.join(d, "runtime-theirs")
        os.makedirs(theirs, exist_ok=True)
        os.chown(theirs, users.NOBODY, -1)
        folders["inside"] = os.path.join(theirs, "runtime")
        os.makedirs(folders["inside"], 0o700, exist_ok=True)
    rows = [
        # Catches a default outside the caller's runtime folder, or none.
        ("its own runtime folder", {"XDG_RUNTIME_DIR": folders["own"]}, 0),
        # Catches a fallback to a path nobody named (./sim-state, /tmp).
        ("no XDG_RUNTIME_DIR", {}, 2),
        ("a relative XDG_RUNTIME_DIR", {"XDG_RUNTIME_DIR": "runtime-own"}, 2),
        # Catches a default in a folder others may write (a link another user
        # put there would send the state over the caller's files).
        ("a runtime folder anyone may write", {"XDG_RUNTIME_DIR": folders["open"]}, 2),
        ("a sticky runtime folder, as /tmp", {"XDG_RUNTIME_DIR": folders["sticky"]}, 2),
    ]
    if os.geteuid() == 0:
        # Catches root led into a user's folder (su keeps XDG_RUNTIME_DIR),
        # or into root's own folder inside one, which that user may rename
        # during the command and put a folder of theirs in its place.
        rows.append(("another user's runtime folder", {"XDG_RUNTIME_DIR": folders["nobody"]}, 2))
        rows.append(("root's runtime folder inside another user's folder",
                     {"XDG_RUNTIME_DIR": folders["inside"]}, 2))
    for title, env, status in rows:
        p = run([sim, "--", image, "vlan", "7"], cwd=cwd, env=dict(base, **env))
        made = sorted(n for f in folders.values() for n in os.listdir(f)) + os.listdir(cwd)
        want = ["swadm-sim-state", "swadm-sim-state.lock"] if status == 0 else []
        # (A refusal names both ways on: a state file, or --ephemeral.)
        check("default state file, %s: status %d" % (title, status),
              p.returncode == status and made == want
              and (p.stdout == b"portmask==7\n" if status == 0 else
                   len(p.stderr.splitlines()) == 1 and b"--state" in p.stderr and b"--ephemeral" in p.stderr),
              "%r, files %r" % (p, made))
        for f in list(folders.values()) + [cwd]:
            for n in os.listdir(f):
                os.remove(os.path.join(f, n))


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
    # Catches the supervisor's own SIGXFSZ disposition (ignored, so that a
    # file-size limit makes its writes short) handed on to the command.
    p = run([sim, "--state", state, "--", "sh", "-c", 'grep "^SigIgn:" /proc/$$/status'])
    ignored = int(p.stdout.split()[1], 16) if p.returncode == 0 else None
    check("the command finds SIGXFSZ as swadm-sim found it",
          ignored is not None and not ignored & (1 << (signal.SIGXFSZ - 1)), repr(p))


def check_filter(sim, probe, d):
    """Raw requests through the probe; the filter, without which no command
    runs; the supervisor killed."""
    sim_s = [sim, "--state", os.path.join(d, "state")]
    # Catches a wrong errno or a crash on requests the tool never makes:
    # another name or code, bad pointers, a read-only record, bad operands.
    # A page nobody serves must not hang the supervisor: a timeout here is
    # that fault.
    try:
        p = run(sim_s + ["--", probe])
        check("raw requests get the driver's and kernel's errors", p.returncode == 0,
              p.stdout.decode(errors="replace"))
    except subprocess.TimeoutExpired as e:
        check("raw requests get the driver's and kernel's errors", False,
              "timed out after %ss: %s" % (TIMEOUT, (e.stdout or b"").decode(errors="replace")))

    # Catches the probe sending private requests outside the supervisor.
    p = run([probe])
    check("the probe refuses to run without a filter", p.returncode == 2, repr(p))

    # Catches a command started although the filter could not be installed:
    # a second listener cannot be stacked on the first, so the inner
    # swadm-sim must fail and never run its command.
    marker = os.path.join(d, "ran")
    p = run(sim_s + ["--", sim, "--state", os.path.join(d, "inner"), "--", "touch", marker])
    # Catches the cause hidden (libseccomp's ECANCELED, "Operation canceled").
    check("no filter, no command, and the cause named",
          p.returncode == 125 and not os.path.exists(marker) and b"seccomp listener" in p.stderr,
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


def check_command_lines(sim, d):
    """Exit statuses passed through, the option forms getopt_long takes,
    and command lines swadm-sim refuses."""
    sim_s = [sim, "--state", os.path.join(d, "state")]
    # Catches a status lost or invented on the way through.
    for argv, want in ((["sh", "-c", "exit 3"], 3), (["sh", "-c", "kill -9 $$"], 137),
                       (["/nonexistent/command"], 127), ([d], 126)):
        p = run(sim_s + ["--"] + argv)
        check("status of %r is %d" % (argv, want), p.returncode == want, repr(p.returncode))
    # Catches --state=FILE refused or taken for another file, and no
    # --version.
    equals = os.path.join(d, "equals-state")
    p = run([sim, "--state=" + equals, "--reset"])
    v = run([sim, "--version"])
    check("--state=FILE and --version",
          p.returncode == 0 and os.path.exists(equals) and model.read_state(equals) == model.POWER_ON_STATE
          and v.returncode == 0
          and re.fullmatch(rb"swadm-sim \(swadm\) [0-9]+\.[0-9]+\.[0-9]+\n", v.stdout) is not None,
          "%r, %r" % (p, v))

    # Catches a bad command line of swadm-sim's that runs anyway, makes
    # something (the default state, with --state "" read as no --state) or
    # is reported as the supervisor's own failure (125) or with more than a
    # line.
    runtime = os.path.join(d, "cmdline-runtime")
    cwd = os.path.join(d, "cmdline-cwd")
    for folder in (runtime, cwd):
        os.makedirs(folder, 0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "SWADM_SIM_STATE"}
    env["XDG_RUNTIME_DIR"] = runtime
    log = os.path.join(d, "cmdline-log")
    with open(log, "w") as f:
        f.write("")
    closed = 9
    for argv in (["--bogus", "true"], ["--fail", "EWHAT", "true"], ["--answer", "-1", "true"],
                 ["--no-socket", "--fail", "EIO", "true"], ["--fail", " 5", "true"],
                 ["--answer", "0x10", "true"], ["--fail"], ["--state"], ["--ephemeral=1", "true"],
                 # An empty value is a bad value, never no option.
                 ["--state", "", "--reset"], ["--state=", "--reset"], ["--log", "", "true"],
                 ["--log-fd", "", "true"], ["--fail", "", "true"],
                 # A request that is not one, two of a kind for the same ones.
                 ["--fail", "EIO@0", "true"], ["--fail", "EIO@-1", "true"], ["--fail", "EIO@x", "true"],
                 ["--fail", "EIO@", "true"], ["--answer", "7@0", "true"],
                 ["--fail", "EIO@2", "--fail", "ENODEV@2", "true"], ["--answer", "1", "--answer", "2@all", "true"],
                 # A descriptor that is none, or not open, and two logs.
                 ["--log-fd", "x", "true"], ["--log-fd", "-1", "true"], ["--log-fd", str(closed), "true"],
                 ["--log", log, "--log-fd", "2", "true"]):
        p = subprocess.run([sim] + argv, capture_output=True, timeout=TIMEOUT, env=env, cwd=cwd)
        made = os.listdir(runtime) + os.listdir(cwd)
        check("options %r are refused, and nothing is made" % argv,
              p.returncode == 2 and p.stdout == b"" and len(p.stderr.splitlines()) == 1 and not made,
              "%r, made %r" % (p, made))
        for folder in (runtime, cwd):
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
    # Catches a descriptor taken for the log that cannot be one: a folder,
    # one open for reading only, a file two runs would overwrite at their
    # own offsets.
    for what, flags, path in (("a directory", os.O_RDONLY, d), ("read-only", os.O_RDONLY, log),
                              ("a file not opened for appending", os.O_WRONLY, log)):
        fd = os.open(path, flags)
        p = subprocess.run([sim, "--ephemeral", "--log-fd", str(fd), "--", "true"], capture_output=True,
                           timeout=TIMEOUT, pass_fds=(fd,))
        os.close(fd)
        check("--log-fd on %s is refused" % what,
              p.returncode == 2 and len(p.stderr.splitlines()) == 1 and os.path.getsize(log) == 0, repr(p))
    # Catches /dev/stderr on a pipe walked as a file named "pipe:[N]" in
    # /proc/self/fd, refused for a missing file that nobody named.
    p = subprocess.run([sim, "--ephemeral", "--log", "/dev/stderr", "--", "true"], capture_output=True,
                       timeout=TIMEOUT)
    check("--log on a pipe is refused as a link to no file",
          p.returncode == 125 and len(p.stderr.splitlines()) == 1 and b"which has no name to open" in p.stderr,
          repr(p))
    p = run([sim])
    check("no command is refused with the usage", p.returncode == 2 and p.stderr.startswith(b"usage:"),
          repr(p))


def check_fault_vocabulary(sim, d):
    """The fault options against lab.faults' fault phrases."""
    sim_s = [sim, "--state", os.path.join(d, "state")]
    # Catches the supervisor's fault options and lab.faults' fault
    # phrases going apart: an operand one takes and the other refuses
    # (ENOBUFS was one), a fault word one of them lacks.
    operands = [("fail", e) for e in errnos.NAMES + ("EWHAT", "ENOTRECOVERABLE", "eio")]
    operands += [("fail", n) for n in ("0", "1", "511", "512", "515", "529", "530", "1133", "1134",
                                       "4095", "4096", "05", "+5")]
    operands += [("answer", n) for n in ("0", "7", "2147483647", "2147483648", "-1", "0x10")]
    operands += [("fail", n) for n in ("EIO@3", "5@all", "EIO@0", "EIO@03", "EIO@x", "EIO@", "@3",
                                       "EIO@4294967294", "EIO@4294967295", "EIO@3@4")]
    operands += [("answer", n) for n in ("7@2", "7@all", "7@ALL", "-1@2")]
    for word, operand in operands:
        try:
            faults.parse("%s %s" % (word, operand))
            lab_says = 0
        except faults.FaultError:
            lab_says = 2
        p = run(sim_s + ["--" + word, operand, "--", "true"])
        check("--%s %s: swadm-sim and lab.faults agree" % (word, operand),
              p.returncode == lab_says, "status %d, lab.faults %s it" % (
                  p.returncode, "takes" if lab_says == 0 else "refuses"))
    usage = run([sim, "--help"]).stdout.decode()
    listed = re.findall(r"^  --([a-z-]+)(?: ([A-Z]+))? ", usage, flags=re.M)
    check("swadm-sim's usage lists the fault vocabulary",
          [x for x in listed if x[0] not in ("state", "ephemeral", "reset", "show", "log", "log-fd",
                                             "help", "version")]
          == [(k.word, k.operand or "") for k in faults.KINDS.values()], repr(listed))


def check_log_and_state(sim, image, probe, d):
    """What the log says of an alias, the state shown and reset, a
    grandchild's requests, a damaged state."""
    state = os.path.join(d, "state")
    marker = os.path.join(d, "ran")
    sim_s = [sim, "--state", state]
    # Catches the log naming an alias as sent (eth0:1) where the board's
    # driver, handed the name the kernel cut at its colon, logs eth0.
    alias = next(s for s in conformance.load(CONFORMANCE)
                 if isinstance(s, conformance.Step) and s.name == b"eth0:1" and not s.fails)
    log = os.path.join(d, "alias-log")
    p = run(sim_s + ["--log", log, "--", probe, "--lines", "%d-%d" % (alias.line, alias.line)])
    logged = model.read_log(log)
    check("a request to eth0:1 is logged as the driver sees it, eth0",
          p.returncode == 0 and [r["name"] for r in logged] == ["eth0"], "%r, log %r" % (p, logged))

    # Catches a state file that is lost, not shown, or not reset; and the
    # state after vlan, active igmp and active no.
    run(sim_s + ["--reset"])
    steps = [
        (["vlan", "7"], {"portmask": 7, "vlan": True}),
        (["active", "igmp"], {"portmask": 7, "vlan": True, "igmp": True}),
        (["active", "no"], {"portmask": 7, "igmp": True}),
        (["miiw", "3", "4", "21"], {"portmask": 7, "igmp": True, "mii": [[3, 4, 0x21]]}),
    ]
    for words, want in steps:
        shown = model.state_text(want)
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

# Four requests under one run, for the faults' forms.
FOUR_RESETS = 'for i in 1 2 3 4; do "$0" rst x; done'


def check_fault_forms_and_log(sim, image, probe, d):
    """Faults by request number, for every request, several in one run, and
    what the log says of each request: its number, its command, what the
    caller got."""
    log = os.path.join(d, "forms-log")
    rows = [
        # (options, what each of the four requests gets: a result or an errno)
        (["--fail", "EIO@2"], [0, "EIO", 0, 0]),
        (["--fail", "EIO@all"], ["EIO"] * 4),
        (["--fail", "EIO", "--fail", "ENODEV"], ["EIO", "ENODEV", 0, 0]),
        (["--fail", "EIO@all", "--fail", "ENOSPC@3"], ["EIO", "EIO", "ENOSPC", "EIO"]),
        (["--fail", "EIO@1", "--fail", "ENOSPC"], ["EIO", "ENOSPC", 0, 0]),
        (["--answer", "7@2", "--fail", "EIO@3", "--answer", "9"], [9, 7, "EIO", 9]),
        # An errno the list has no name for is logged by its number.
        (["--fail", "530@4"], [0, 0, 0, 530]),
    ]
    for options, gets in rows:
        if os.path.exists(log):
            os.remove(log)
        p = run([sim, "--ephemeral", "--log", log] + options + ["--", "sh", "-c", FOUR_RESETS, image])
        want = [dict(commands.request("Switch_Reset"), n=n, cmd="Switch_Reset",
                     result=-1 if isinstance(g, str) or g > 100 else g,
                     errno=g if isinstance(g, str) or g > 100 else None)
                for n, g in enumerate(gets, 1)]
        failed = sum(1 for g in gets if isinstance(g, str) or g > 100)
        got = model.read_log(log)
        # Catches a fault that hits the wrong request (a number counted
        # from 0, a bare fail that an @ form used up), several faults that
        # override each other, and a log that says success for a request
        # that failed (no result, no errno) or loses which request it was.
        check("%s: the requests get %r, and the log says so" % (" ".join(options), gets),
              p.returncode == 0 and got == want
              and p.stderr == (texts.ADD_VLAN_FAILED + b"\n") * failed,
              "%r, log %r" % (p, got))

    # Catches a value that names no command logged as one, and a refusal
    # logged without its errno.
    if os.path.exists(log):
        os.remove(log)
    steps = conformance.load(CONFORMANCE)
    before_faults = steps[:next(i for i, s in enumerate(steps) if isinstance(s, conformance.Fault))]
    step = next(s for s in before_faults
                if s.name == b"eth0" and s.descriptor == "socket" and s.memory == "rw"
                and isinstance(s.result, str) and s.words[0] not in abi.COMMAND_NAMES)
    p = run([sim, "--ephemeral", "--log", log, "--", probe, "--lines", "%d-%d" % (step.line, step.line)])
    got = model.read_log(log)
    check("a record that names no command: cmd null, and the errno named",
          p.returncode == 0 and [(r["cmd"], r["result"], r["errno"]) for r in got] == [(None, -1, step.result)],
          "%r, log %r" % (p, got))

    # Catches --log-fd lines lost or not whole, on a file opened for
    # appending and on a pipe.
    if os.path.exists(log):
        os.remove(log)
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    r, w = os.pipe()
    for target in (fd, w):
        p = subprocess.run([sim, "--ephemeral", "--log-fd", str(target), "--", image, "vlan", "7"],
                           capture_output=True, timeout=TIMEOUT, pass_fds=(target,))
        check("--log-fd %s takes the log" % ("on a file" if target == fd else "on a pipe"),
              p.returncode == 0 and p.stdout == texts.portmask_line(7) + b"\n", repr(p))
    os.close(fd)
    os.close(w)
    piped = [json.loads(line) for line in read_all(r).splitlines()]
    want = [dict(commands.request("Set_VLAN_Port", portmask=7), n=1, cmd="Set_VLAN_Port", result=0, errno=None)]
    check("--log-fd lines are the log's", model.read_log(log) == want and piped == want,
          "file %r, pipe %r" % (model.read_log(log), piped))


def check_ephemeral(sim, image, d):
    """--ephemeral: a state for one run of the command and all it starts,
    from power-on or from --state FILE, which stays as it is; nothing made;
    runs at once apart."""
    where = os.path.join(d, "ephemeral")
    os.mkdir(where)
    state = os.path.join(where, "hand-written")
    with open(state, "w") as f:
        f.write("portmask 0x1f\nvlan on\nmii 1 0 0x1140\n")
    before = model.snapshot(state)
    env = {k: v for k, v in os.environ.items() if k not in ("SWADM_SIM_STATE", "XDG_RUNTIME_DIR")}
    p = subprocess.run([sim, "--ephemeral", "--state", state, "--show", "--", "sh", "-c",
                        '"$0" miir 1 0 && "$0" miiw 1 0 1000 && "$0" miir 1 0 && "$0" vlan 3', image],
                       capture_output=True, timeout=TIMEOUT, env=env, cwd=where)
    # Catches a run under --ephemeral that does not start from FILE, writes
    # FILE, or leaves a lock or a temporary file.
    check("--ephemeral --state FILE: starts from FILE, leaves it as it was, and makes nothing",
          p.returncode == 0
          and p.stdout == b"".join(l + b"\n" for l in (texts.register_line(1, 0, 0x1140), texts.value_line(0x1000),
                                                       texts.register_line(1, 0, 0x1000), texts.portmask_line(3)))
          and p.stderr.decode() == model.state_text({"portmask": 3, "vlan": True, "mii": [[1, 0, 0x1000]]})
          and model.snapshot(state) == before and os.listdir(where) == ["hand-written"], repr(p))
    # Catches runs at once that share a state (one default file), and
    # --ephemeral refused where no state file could be kept.
    runs = [subprocess.Popen([sim, "--ephemeral", "--show", "--", "sh", "-c", script, image],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=where)
            for script in ('"$0" vlan 5 >/dev/null; sleep 0.3; "$0" miir 1 4',
                           'sleep 0.1; "$0" vlan 9 >/dev/null; "$0" miiw 1 4 77 >/dev/null')]
    ended = [(p.wait(timeout=TIMEOUT),) + tuple(x.read() for x in (p.stdout, p.stderr)) for p in runs]
    for p in runs:
        p.stdout.close()
        p.stderr.close()
    want = [(0, texts.register_line(1, 4, 0x1e1) + b"\n", model.state_text({"portmask": 5, "vlan": True}).encode()),
            (0, b"", model.state_text({"portmask": 9, "vlan": True, "mii": [[1, 4, 0x77]]}).encode())]
    check("two --ephemeral runs at once keep apart, with no state anywhere",
          ended == want and os.listdir(where) == ["hand-written"], "%r" % ended)


def check_shared_log(sim, image, d):
    """Two runs share one --log; run A's line cannot be written whole (a
    file-size limit of its own) and is cut back while run B appends a line:
    B's line stays."""
    strace = shutil.which("strace")
    if strace is None:
        unavailable("a log cut back while another run writes (needs strace)")
        return
    log = os.path.join(d, "shared-log")
    states = [[sim, "--state", os.path.join(d, "shared-log-%s" % run_of)] for run_of in "AB"]
    for _ in range(12):
        run(states[1] + ["--log", log, "--", image, "rst", "x"])
    size = os.path.getsize(log)
    limit = size + 20
    # A's cut-back waits a second before it truncates: B runs meanwhile.
    a = subprocess.Popen(hrun.NO_LEAK_CHECK + [strace, "-qq", "-o", "/dev/null", "-e", "trace=ftruncate",
                          "-e", "inject=ftruncate:delay_enter=1000000"] + states[0] + ["--log", log,
                          "--", image, "vlan", "7"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    wait_for(lambda: os.path.getsize(log) == limit)
    b = run(states[1] + ["--log", log, "--", image, "miiw", "1", "4", "55"])
    out, err = a.communicate(timeout=TIMEOUT)
    lines = model.read_log(log)
    # Catches a cut back from the run's own offset that removes another
    # run's line (B exited 0, and its request was gone from the log), and a
    # torn line.
    check("a short line cut back while another run logs: that run's line stays",
          a.returncode == 125 and b.returncode == 0 and len(lines) == 13
          and lines[-1]["words"] == abi.record("Set_Lan_Mii", phyaddr=1, regid=4, regvalue=0x55),
          "A %r %r, B %r, log ends %r" % (a.returncode, err, b, lines[-2:]))


def check_no_test_hooks(sim, image, d):
    """The swadm-sim the tests are given is the one scripts/sim and the
    package run: it has no test hooks, so SWADM_SIM_TEST_PAUSE neither
    writes anything nor waits."""
    where = os.path.join(d, "hooks")
    os.mkdir(where)
    os.symlink(os.path.join(where, "target"), os.path.join(where, "paused"))
    env = dict(os.environ, SWADM_SIM_TEST_PAUSE=where)
    started = time.monotonic()
    p = subprocess.run([sim, "--state", os.path.join(where, "state"), "--", image, "miir", "1", "2"],
                       capture_output=True, timeout=TIMEOUT, env=env)
    # Catches the hooks built into what scripts/sim runs: each request would
    # write through a link left at DIR/paused and wait ten seconds.
    check("SWADM_SIM_TEST_PAUSE does nothing to the swadm-sim that scripts/sim runs",
          p.returncode == 0 and not os.path.exists(os.path.join(where, "target"))
          and time.monotonic() - started < 5, "%r after %.1f s" % (p, time.monotonic() - started))



def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--root", help="the source tree, for the checks of scripts/sim")
    ap.add_argument("--static-sim", action="store_true",
                    help="swadm-sim is linked statically (no loader runs before it)")
    args = ap.parse_args()
    sim, image = args.sim, args.image
    d = tempfile.mkdtemp(prefix="swadm-sim-test-")
    why = model.sim_unusable(sim)
    if why:
        skip(why)

    check_filter(sim, args.probe, d)
    check_command_lines(sim, d)
    check_fault_vocabulary(sim, d)
    check_log_and_state(sim, image, args.probe, d)
    check_fault_forms_and_log(sim, image, args.probe, d)
    check_ephemeral(sim, image, d)
    check_shared_log(sim, image, d)
    check_no_test_hooks(sim, image, d)
    check_parallel_writers(sim, image, d)
    check_state_files(reachable_copy(sim, d), reachable_copy(image, d), d)
    check_owners(reachable_copy(sim, d), reachable_copy(image, d), d)
    check_state_kept_or_failed(sim, image, d)
    check_lookalike_temps(sim, image, d)
    check_reset_one_hold(sim, image, d)
    check_own_failures(reachable_copy(sim, d), reachable_copy(image, d), d, args.static_sim)
    check_pid_namespaces(sim, image, d)
    check_signals_while_locked(sim, image, d)
    check_killed_mid_save(sim, image, d)
    check_closed_streams(sim, image, d, args.root)
    check_ignored_signals(sim, d)
    check_default_state(sim, image, d)
    if args.root is not None:
        check_script_options(args.root, d)

    shutil.rmtree(d, ignore_errors=True)
    return results.close()

if __name__ == "__main__":
    sys.exit(main())
