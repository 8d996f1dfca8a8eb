#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The path rule of the lab's root runs, one table for its two helpers:
lab/paths.py and scripts/lib/paths.sh. Each row builds a small tree in a
folder of root's, some of it the user nobody's, and says whether the rule
lets the path through (and where it leads) or refuses it (and the words
that name the folder). Then the markers: a folder is claimed, and removed,
only with a marker of the caller's.

Needs root, to give nobody the folders of a row: 77 elsewhere (lab.skip).
"""
import os
import shutil
import subprocess
import sys
import tempfile

from lab import ROOT, paths, results, skip, users

SHELL_LIB = os.path.join(ROOT, "scripts", "lib", "paths.sh")
NOBODY = users.NOBODY


def folder(path, mode=0o755, uid=0, gid=0):
    os.mkdir(path)
    os.chmod(path, mode)
    os.chown(path, uid, gid)


def nobodys(path, mode=0o755):
    folder(path, mode, NOBODY, NOBODY)


# Each row: (what it shows, setup(base) -> the path to check, make, the
# real path it gives relative to base, or None when refused, and the words
# a refusal must hold). setup may refer to the folder as "{base}".
def own_folder(b):
    folder(b + "/a")
    return b + "/a"


def missing_levels(b):
    return b + "/new/deeper"


def through_nobodys_folder(b):
    nobodys(b + "/n")
    folder(b + "/n/mine")
    return b + "/n/mine"


def group_writable(b):
    folder(b + "/g", 0o775, 0, NOBODY)
    folder(b + "/g/x")
    return b + "/g/x"


def root_group_writable(b):
    folder(b + "/rg", 0o775, 0, 0)
    return b + "/rg"


def world_writable(b):
    folder(b + "/w", 0o777)
    folder(b + "/w/x")
    return b + "/w/x"


def sticky_then_nobodys(b):
    folder(b + "/t", 0o1777)
    nobodys(b + "/t/theirs")
    return b + "/t/theirs"


def sticky_then_mine(b):
    folder(b + "/t", 0o1777)
    folder(b + "/t/mine")
    return b + "/t/mine"


def sticky_made_in(b):
    folder(b + "/t", 0o1777)
    return b + "/t/fresh"


def sticky_itself(b):
    folder(b + "/t", 0o1777)
    return b + "/t"


def nobodys_link(b):
    folder(b + "/real")
    os.symlink(b + "/real", b + "/l")
    os.lchown(b + "/l", NOBODY, NOBODY)
    return b + "/l"


def my_link(b):
    folder(b + "/real")
    os.symlink("real", b + "/l")
    return b + "/l/"


def my_link_into_nobodys(b):
    nobodys(b + "/n")
    folder(b + "/n/inner")
    os.symlink(b + "/n/inner", b + "/l")
    return b + "/l"


def file_on_the_way(b):
    with open(b + "/f", "w"):
        pass
    return b + "/f/x"


def dot_dot(b):
    folder(b + "/a")
    folder(b + "/b")
    return b + "/a/../b/."


ROWS = [
    # Catches a rule that refuses the plain case.
    ("a folder of the caller's", own_folder, False, "/a", ""),
    # Catches mkdir -p (no check of what it made) or a level left unmade.
    ("missing levels are made", missing_levels, True, "/new/deeper", ""),
    # Catches a rule that checks the last folder only (the swapped parent).
    ("through another user's folder", through_nobodys_folder, False, None,
     "/n' belongs to another user (uid %d)" % NOBODY),
    # Catches a group other than root's left free to write a folder on the way.
    ("through a folder another group may write", group_writable, False, None,
     "/g' is writable by other users (chmod go-w"),
    ("a folder root's group may write", root_group_writable, False, "/rg", ""),
    ("through a world-writable folder", world_writable, False, None, "/w' is writable by other users"),
    # Catches a sticky folder whose next name another user made.
    ("a sticky folder, then another user's", sticky_then_nobodys, False, None,
     "/t/theirs' belongs to another user"),
    ("a sticky folder, then the caller's", sticky_then_mine, False, "/t/mine", ""),
    ("a sticky folder, then a folder made now", sticky_made_in, True, "/t/fresh", ""),
    # Catches names made directly in /tmp by a root run.
    ("a sticky folder as the folder written in", sticky_itself, False, None,
     "/t' is a sticky folder other users may write"),
    # Catches a link another user can point anywhere.
    ("another user's link", nobodys_link, False, None, "/l' on the path of"),
    ("the caller's link, followed", my_link, False, "/real", ""),
    # Catches a link whose target is not held to the rule.
    ("the caller's link into another user's folder", my_link_into_nobodys, False, None,
     "/n' belongs to another user"),
    ("a file where a folder should be", file_on_the_way, True, None, "/f' on the path of"),
    ("dot and dot-dot", dot_dot, False, "/b", ""),
]


def by_python(path, make):
    try:
        return paths.safe_dir(path, make=make), ""
    except paths.Refused as e:
        return None, str(e)


def by_shell(path, make):
    script = '. "$1"; safe_dir $2 "$3" && printf %s "$SAFE_DIR"'
    p = subprocess.run(["bash", "-c", script, "paths", SHELL_LIB, "--make" if make else "", path],
                       capture_output=True, text=True, env=dict(os.environ, SAFE_PROG="test"))
    return (p.stdout if p.returncode == 0 else None), p.stderr.strip()


def check_row(helper, base, row):
    title, setup, make, leads_to, says = row
    path = setup(base)
    got, why = helper(path, make)
    problems = []
    if leads_to is None:
        if got is not None:
            problems.append("let through to %r" % got)
        elif says not in why or "\n" in why:
            problems.append("refused with %r, expected one line with %r" % (why, says))
    else:
        want = base + leads_to
        if got != want:
            problems.append("gave %r (%s), expected %r" % (got, why, want))
        elif make and oct(os.stat(want).st_mode & 0o777) != oct(0o755 & ~0o022 & 0o777):
            problems.append("made %s with mode %o" % (want, os.stat(want).st_mode & 0o777))
    return problems


def check_rule(base):
    for name, helper in (("lab.paths", by_python), ("scripts/lib/paths.sh", by_shell)):
        for row in ROWS:
            with tempfile.TemporaryDirectory(dir=base) as b:
                # The rows' trees sit in a folder of root's, 0755 all the way.
                os.chmod(b, 0o755)
                old = os.umask(0)
                try:
                    results.check("%s: %s" % (name, row[0]), check_row(helper, b, row))
                finally:
                    os.umask(old)


def claim_python(path):
    try:
        paths.claim(path, ".mark", "made by the test")
        return ""
    except paths.Refused as e:
        return str(e) or "refused"


def remove_python(path):
    try:
        paths.remove_claimed(path, ".mark")
        return ""
    except paths.Refused as e:
        return str(e) or "refused"


def shell(function):
    def call(path):
        p = subprocess.run(["bash", "-c", '. "$1"; shift; "$@"', "paths", SHELL_LIB, function, path,
                            ".mark"] + (["made by the test"] if function == "claim_dir" else []),
                           capture_output=True, text=True, env=dict(os.environ, SAFE_PROG="test"))
        return "" if p.returncode == 0 else p.stderr.strip() or "refused"
    return call


def plain_file(path):
    with open(path, "w"):
        pass


# Folders a run must neither claim nor remove: (what, setup(folder)).
def unmarked_full(d):
    plain_file(d + "/data")


def second_link(d):
    plain_file(d + "/../victim")
    os.link(d + "/../victim", d + "/.mark")


def nobodys_marker(d):
    plain_file(d + "/.mark")
    os.chown(d + "/.mark", NOBODY, NOBODY)


def linked_marker(d):
    plain_file(d + "/../victim")
    os.symlink(d + "/../victim", d + "/.mark")


NOT_OURS = [
    ("an unmarked folder with things in it", unmarked_full),
    # Catches a marker taken by its name: a second link, another user's
    # file, a link to a file of root's.
    ("a marker that is a second link", second_link),
    ("another user's marker", nobodys_marker),
    ("a marker that is a link", linked_marker),
]


def check_markers(base):
    for name, claim, remove in (("lab.paths", claim_python, remove_python),
                                ("scripts/lib/paths.sh", shell("claim_dir"), shell("remove_claimed"))):
        with tempfile.TemporaryDirectory(dir=base) as b:
            os.chmod(b, 0o755)
            work = b + "/work"
            problems = [p for p in (claim(work), claim(work)) if p]
            plain_file(work + "/built")
            problems += [p for p in (claim(work), remove(work)) if p]
            if os.path.lexists(work):
                problems.append("the claimed folder is still there")
            # Catches a folder taken as claimed because it is empty only.
            results.check("%s: a folder is claimed, claimed again and removed" % name, problems)
            for title, setup in NOT_OURS:
                d = tempfile.mkdtemp(dir=b)
                os.chmod(d, 0o755)
                setup(d)
                before = sorted(os.listdir(d))
                problems = ["%s let it through" % verb for verb, call in (("claim", claim), ("remove", remove))
                            if not call(d)]
                if not os.path.isdir(d) or sorted(os.listdir(d)) != before:
                    problems.append("it was changed")
                results.check("%s: claim and remove refuse %s" % (name, title), problems)


# The calls of one helper as the user nobody, for what only a caller
# without root's reach meets: (helper, argv prefix of its claim of a path,
# from a copy of the helpers in COPY).
AS_NOBODY_CLAIM = [
    ("lab.paths", [sys.executable, "-c",
                   "import sys\nfrom lab import paths\ntry:\n"
                   "    paths.claim(sys.argv[1], '.mark', 'made by the test')\n"
                   "except paths.Refused as e:\n    sys.exit(str(e))"]),
    ("scripts/lib/paths.sh", ["bash", "-c", '. "$0"; claim_dir "$1" .mark "made by the test"',
                              "COPY/scripts/lib/paths.sh"]),
]


def reachable_copy(base):
    """The helpers in a folder every user can read: the checkout may be in
    one nobody cannot reach (/root)."""
    copy = base + "/helpers"
    for name in ("lab/__init__.py", "lab/paths.py", "scripts/lib/paths.sh"):
        os.makedirs(os.path.dirname(os.path.join(copy, name)), mode=0o755, exist_ok=True)
        shutil.copy(os.path.join(ROOT, name), os.path.join(copy, name))
        os.chmod(os.path.join(copy, name), 0o644)
    return copy


# Catches a folder the caller may write but not list taken as empty (the
# marker written beside what is in it), or a refusal that is a traceback.
def check_unlistable(base):
    prefix = users.prefix()
    if prefix is None:
        return results.unavailable("claim refuses a folder it cannot list", "needs setpriv")
    copy = reachable_copy(base)
    for name, claim in AS_NOBODY_CLAIM:
        with tempfile.TemporaryDirectory(dir=base) as b:
            os.chmod(b, 0o755)
            d = b + "/unlistable"
            nobodys(d, 0o700)
            plain_file(d + "/data")
            os.chown(d + "/data", NOBODY, NOBODY)
            os.chmod(d, 0o300)
            argv = [a.replace("COPY", copy) for a in claim] + [d]
            p = subprocess.run(prefix + argv, capture_output=True, text=True, cwd=copy,
                               env=dict(os.environ, SAFE_PROG="test", PYTHONPATH=copy,
                                        PYTHONDONTWRITEBYTECODE="1"))
            why = p.stderr.strip()
            problems = []
            if p.returncode == 0 or "cannot list" not in why or "\n" in why:
                problems.append("status %d, expected one line with 'cannot list': %r" % (p.returncode, why))
            if sorted(os.listdir(d)) != ["data"]:
                problems.append("it was changed: %s" % sorted(os.listdir(d)))
            results.check("%s: claim refuses a folder it cannot list" % name, problems)


# Catches mkdtemp refusing a sticky parent (/tmp), where the new folder is
# the next name and the caller's, or taking a parent of another user's.
def check_mkdtemp(base):
    with tempfile.TemporaryDirectory(dir=base) as b:
        os.chmod(b, 0o755)
        folder(b + "/t", 0o1777)
        nobodys(b + "/n")
        problems = []
        try:
            made = paths.mkdtemp(b + "/t")
            st = os.lstat(made)
            if os.path.dirname(made) != b + "/t" or (st.st_uid, st.st_mode & 0o7777) != (0, 0o700):
                problems.append("made %r, uid %d, mode %o" % (made, st.st_uid, st.st_mode & 0o7777))
        except paths.Refused as e:
            problems.append("refused the sticky folder: %s" % e)
        try:
            problems.append("made %r in another user's folder" % paths.mkdtemp(b + "/n"))
        except paths.Refused as e:
            if "belongs to another user" not in str(e):
                problems.append("refused another user's folder with %r" % str(e))
        results.check("lab.paths: mkdtemp in a sticky folder, not in another user's", problems)


# Catches a file written through a link at its name, or emptied before it
# was checked (a second link to a file of root's), and a write that drops
# the mode of the file it replaces.
def check_write_file(base):
    old = os.umask(0o022)
    try:
        write_file_case(base)
    finally:
        os.umask(old)


def write_file_case(base):
    with tempfile.TemporaryDirectory(dir=base) as b:
        os.chmod(b, 0o755)
        with open(b + "/victim", "w") as f:
            f.write("precious")
        os.symlink(b + "/victim", b + "/linked")
        os.link(b + "/victim", b + "/second")
        with open(b + "/kept", "w") as f:
            f.write("old text, longer than the new")
        os.chmod(b + "/kept", 0o640)
        problems = []
        fd = paths.open_dir(b)
        try:
            for name in ("linked", "second"):
                try:
                    paths.write_file(fd, name, "written through")
                    problems.append("wrote through %s" % name)
                except paths.Refused:
                    pass
            paths.write_file(fd, "kept", "new")
            paths.write_file(fd, "fresh", b"made")
        finally:
            os.close(fd)
        got = {}
        for name in ("victim", "kept", "fresh"):
            with open(b + "/" + name) as f:
                got[name] = (f.read(), os.stat(b + "/" + name).st_mode & 0o777)
        want = {"victim": ("precious", 0o644), "kept": ("new", 0o640), "fresh": ("made", 0o644)}
        if got != want:
            problems.append("left %r, expected %r" % (got, want))
        results.check("lab.paths: write_file follows no link, keeps the mode it replaces", problems)


def main():
    if os.geteuid() != 0:
        skip.skip("the rows give folders to the user nobody: needs root")
    with tempfile.TemporaryDirectory(prefix="swadm-paths-") as base:
        base = os.path.realpath(base)
        check_rule(base)
        check_markers(base)
        os.chmod(base, 0o755)
        check_unlistable(base)
        check_mkdtemp(base)
        check_write_file(base)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
