# SPDX-License-Identifier: GPL-2.0-only
"""The toolchain builder (cmake/mips-toolchain.sh), the private apt
configuration it fetches through (scripts/apt-private), and the Buildroot
and Debian checks' handling of what they are named (tests/packaging/buildroot.py,
tests/packaging/debian.py), as a user meets them.

Both run from a copy of the scripts in a checkout path with a space in it,
so that whatever they write lands there and can be seen. The checks run
through packaging.py, as its own do.
"""

import hashlib
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from lab import users
from lab.results import Failure
from lab.skip import skip
from lab.users import NOBODY

SCRIPTS = ("cmake/mips-toolchain.sh", "scripts/apt-private")
# What the scripts take from the checkout: the path rule's helpers.
HELPERS = ("scripts/lib/paths.sh", "lab/__init__.py", "lab/paths.py")
BUILDER = "cmake/mips-toolchain.sh"
APT = "scripts/apt-private"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"



def checkout(work, source):
    """A copy of the two scripts and their helpers under 'WORK/check out',
    as a checkout."""
    root = os.path.join(work, "check out")
    for script in SCRIPTS + HELPERS:
        os.makedirs(os.path.dirname(os.path.join(root, script)), exist_ok=True)
        shutil.copy2(os.path.join(source, script), os.path.join(root, script))
    return root


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def stub(bindir, name, body):
    write(os.path.join(bindir, name), "#!/bin/sh\n" + body + "\n")
    os.chmod(os.path.join(bindir, name), 0o755)


def snapshot(tree):
    """Every path under tree with a digest of its bytes (None for a directory)."""
    if not os.path.lexists(tree):
        return None
    if not os.path.isdir(tree):
        with open(tree, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    found = {}
    for d, dirs, files in os.walk(tree):
        for name in dirs:
            found[os.path.relpath(os.path.join(d, name), tree)] = None
        for name in files:
            with open(os.path.join(d, name), "rb") as f:
                found[os.path.relpath(os.path.join(d, name), tree)] = hashlib.sha256(f.read()).hexdigest()
    return found


# The machine's sources as fixtures: enabled Debian entries in both formats,
# one of them with an inline key over several lines, options in both forms
# (one-line ones, += and -= too, become deb822 fields), and what must be
# left out: a disabled file of each format, stanzas that "Enabled" turns off
# in apt's spellings (no, false, Off, 0), a commented line, a flat
# repository, third-party entries signed by their own keys (one on a path
# ending in /debian), a deb-src line of the machine's own.
INLINE_KEY = ("Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n"
              " mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7pq\n"
              " -----END PGP PUBLIC KEY BLOCK-----")
FIXTURE = {
    "sources.list":
        "# deb http://deb.debian.org/debian sid main\n"
        "deb http://ftp.de.debian.org/debian bookworm main contrib   # the mirror\n"
        "deb-src http://ftp.de.debian.org/debian bookworm main\n"
        f"deb [ arch=amd64,arm64 check-valid-until=no lang-=de signed-by={KEYRING} ]"
        " http://archive.debian.org/debian buster main\n"
        f"deb [signed-by={KEYRING}] http://mirror.local/flat ./\n"
        "deb [arch=amd64 signed-by=/usr/share/keyrings/docker.gpg]"
        " https://download.docker.com/linux/debian bookworm stable\n",
    "sources.list.d/debian.sources":
        "Types: deb\n# a comment inside the stanza\nURIs: http://deb.debian.org/debian\n"
        "Suites: bookworm bookworm-updates\nComponents: main\n"
        f"Signed-By: {KEYRING}\n\n"
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie\n"
        f"Components: main\nEnabled: no\nSigned-By: {KEYRING}\n\n"
        "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n"
        "Components: main\n\n"
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main\n"
        "Enabled: false\n\n"
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: experimental\nComponents: main\n"
        "Enabled: Off\n\n"
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie-backports\n"
        "Components: main\nenabled: 0\n\n"
        "Types: deb\nURIs: http://deb.debian.org/debian-debug\nSuites: bookworm-debug\n"
        "Components: main\nEnabled: yes\nCheck-Valid-Until: no\nArchitectures: amd64 arm64\n"
        "Trusted: yes\n",
    "sources.list.d/security.sources":
        "Types: deb\nURIs: http://security.debian.org/debian-security\n"
        f"Suites: bookworm-security\nComponents: main\n{INLINE_KEY}\n",
    "sources.list.d/local-mirror.list":
        f"deb [signed-by={KEYRING}] http://mirror.local/debian bookworm main\n",
    "sources.list.d/nodesource.sources":
        "Types: deb\nURIs: https://deb.nodesource.com/node_20.x\nSuites: nodistro\n"
        "Components: main\nSigned-By: /usr/share/keyrings/nodesource.gpg\n",
    "sources.list.d/google-cloud-sdk.list.disabled-by-farm":
        "deb http://deb.debian.org/debian experimental main\n",
    "sources.list.d/nodesource.sources.disabled-by-farm":
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main\n",
}
EXPECTED_SOURCES = (
    "Types: deb deb-src\nURIs: http://ftp.de.debian.org/debian\nSuites: bookworm\n"
    "Components: main contrib\n\n"
    "Types: deb deb-src\nURIs: http://archive.debian.org/debian\nSuites: buster\n"
    "Components: main\nArchitectures: amd64 arm64\nCheck-Valid-Until: no\nLanguages-Remove: de\n"
    f"Signed-By: {KEYRING}\n\n"
    "Types: deb deb-src\nURIs: http://deb.debian.org/debian\n"
    f"Suites: bookworm bookworm-updates\nComponents: main\nSigned-By: {KEYRING}\n\n"
    "Types: deb deb-src\nURIs: http://deb.debian.org/debian-debug\nSuites: bookworm-debug\n"
    "Components: main\nCheck-Valid-Until: no\nArchitectures: amd64 arm64\nTrusted: yes\n\n"
    "Types: deb deb-src\nURIs: http://mirror.local/debian\nSuites: bookworm\n"
    f"Components: main\nSigned-By: {KEYRING}\n\n"
    "Types: deb deb-src\nURIs: http://security.debian.org/debian-security\n"
    f"Suites: bookworm-security\nComponents: main\n{INLINE_KEY}\n"
)


# Catches: a disabled, flat or third-party entry taken into the private
# sources (an "Enabled" spelt other than "no" too), a Debian entry left
# out, an option dropped or changed (Check-Valid-Until, a one-line
# [option], an inline key cut to its first line); apt-private writing under the machine's apt directory,
# running apt with the machine's lists, or reporting success when the
# private update failed.
def check_apt_private(args):
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        root = checkout(work, args.source)
        apt = os.path.join(root, APT)
        etc = os.path.join(work, "etc apt")
        for name, text in FIXTURE.items():
            write(os.path.join(etc, name), text)
        before = snapshot(etc)

        proc = subprocess.run([apt, "--etc", etc, "--sources"], capture_output=True, text=True)
        if (proc.returncode, proc.stderr) != (0, "") or proc.stdout != EXPECTED_SOURCES:
            raise Failure(f"--sources: status {proc.returncode}, printed:\n{proc.stdout}"
                          f"{proc.stderr}\nexpected:\n{EXPECTED_SOURCES}")

        # apt-get as a stand-in that logs its arguments and the configuration
        # it was given; STUB_UPDATE is the status of its update.
        bindir = os.path.join(work, "bin")
        log = os.path.join(work, "apt-get.log")
        stub(bindir, "apt-get",
             f'echo "$*" >>"{log}"; [ "$1" != update ] || exit "${{STUB_UPDATE:-0}}"; '
             f'cat "$APT_CONFIG" >>"{log}"; touch fetched')
        env = {**os.environ, "PATH": bindir + os.pathsep + os.environ["PATH"]}
        state = os.path.join(work, "build dir", "apt")
        fetch = os.path.join(work, "fetch")
        os.makedirs(fetch)
        cases = [
            # what the stand-in's update exits with, status, stderr holds, apt-get runs
            ("0", 0, "", ["update -q", "-q download uclibc-source"]),
            ("100", 1, "apt-private: apt-get update on the private lists failed", ["update -q"]),
        ]
        for update, status, message, calls in cases:
            open(log, "w").close()
            proc = subprocess.run([apt, "--etc", etc, state, "download", "uclibc-source"],
                                  env={**env, "STUB_UPDATE": update}, cwd=fetch,
                                  capture_output=True, text=True)
            with open(log, encoding="utf-8") as f:
                logged = f.read()
            ran = [line for line in logged.splitlines() if line.split(" ")[0] in ("update", "-q")]
            where = f"apt-private with an update that exits {update}"
            if proc.returncode != status or message not in proc.stderr or ran != calls:
                raise Failure(f"{where}: status {proc.returncode} (expected {status}), ran {ran} "
                              f"(expected {calls}):\n{proc.stderr}")
            if status == 0:
                for setting in (f'Dir::State::Lists "{state}/lists";',
                                f'Dir::Etc::SourceList "{os.devnull}";',
                                f'Dir::Etc::SourceParts "{state}/sources.list.d";'):
                    if setting not in logged:
                        raise Failure(f"{where}: apt ran without {setting}\n{logged}")
                with open(os.path.join(state, "sources.list.d", "debian.sources"),
                          encoding="utf-8") as f:
                    if f.read() != EXPECTED_SOURCES:
                        raise Failure(f"{where}: the private sources differ from --sources")
                if not os.path.exists(os.path.join(fetch, "fetched")):
                    raise Failure(f"{where}: apt-get did not run in the caller's directory")
                # Catches a lock any user can open, and so hold a root run up with.
                mode = stat.S_IMODE(os.stat(os.path.join(state, "run.lock")).st_mode)
                if mode != 0o600:
                    raise Failure(f"{where}: STATE/run.lock has mode {mode:04o}, not 0600")
        if snapshot(etc) != before:
            raise Failure("apt-private changed the machine's apt directory")

        # Refusals: one line, nothing run (a wrong command line is
        # tests/scripts/options_test.py's).
        third_party = os.path.join(work, "third party")
        write(os.path.join(third_party, "sources.list.d", "nodesource.sources"),
              FIXTURE["sources.list.d/nodesource.sources"])
        linked = os.path.join(work, "linked state")
        os.makedirs(linked)
        write(os.path.join(linked, ".swadm-apt"), "")
        victim = os.path.join(work, "victim")
        write(victim, "precious\n")
        os.symlink(victim, os.path.join(linked, "run.lock"))
        roots = folder(os.path.join(work, "root's folder"))
        write(os.path.join(roots, "notes"), "mine\n")
        refusals = [
            (["--etc", third_party, "--sources"], 1, "no enabled Debian entry"),
            (["--etc", third_party, state, "source", "musl"], 1, "no enabled Debian entry"),
            # Catches STATE/run.lock opened through a link (its target truncated).
            (["--etc", etc, linked, "source", "musl"], 1, "run.lock"),
            # Catches a STATE that apt-private did not make written into
            # (its apt.conf, lists and lock beside what is there).
            (["--etc", etc, roots, "source", "musl"], 1, "holds no .swadm-apt"),
        ]
        if can_be_nobody():
            # Catches a STATE reached through another user's folder, where
            # that user points it at a folder of root's.
            nobodys = folder(os.path.join(work, "nobody's folder"), owner=NOBODY)
            os.symlink(roots, os.path.join(nobodys, "apt"))
            os.lchown(os.path.join(nobodys, "apt"), NOBODY, NOBODY)
            refusals.append((["--etc", etc, os.path.join(nobodys, "apt"), "source", "musl"], 1,
                             "belongs to another user"))
        before = snapshot(roots)
        for argv, status, message in refusals:
            open(log, "w").close()
            proc = subprocess.run([apt, *argv], env=env, cwd=fetch, capture_output=True, text=True)
            if (proc.returncode != status or message not in proc.stderr
                    or len(proc.stderr.splitlines()) != 1 or os.path.getsize(log)):
                raise Failure(f"apt-private {' '.join(argv)}: status {proc.returncode} "
                              f"(expected {status} and one line {message!r}):\n{proc.stderr}")
        with open(victim, encoding="utf-8") as f:
            if f.read() != "precious\n":
                raise Failure("apt-private wrote through a link as its lock")
        if snapshot(roots) != before:
            raise Failure(f"apt-private wrote into a folder it did not make: {snapshot(roots)}")


def path_without_cross_compiler(work):
    """A PATH of links to every program on this one but mips*-linux-gnu-*."""
    bindir = os.path.join(work, "no-cross-bin")
    os.makedirs(bindir)
    for d in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            if name.startswith("mips") or os.path.lexists(os.path.join(bindir, name)):
                continue
            os.symlink(os.path.join(d, name), os.path.join(bindir, name))
    return bindir


def as_nobody(argv):
    return users.prefix() + argv


def can_be_nobody():
    return users.prefix() is not None


def folder(path, mode=0o755, owner=None):
    """A folder of the given mode (and owner), whatever the umask."""
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)
    return path


def fetching_checkout(work, source):
    """A checkout whose scripts/apt-private is a stand-in: it runs
    $FETCH_HOOK, then leaves a musl source whose configure fails."""
    root = checkout(os.path.join(work, "fetching"), source)
    stub(os.path.join(root, "scripts"), "apt-private",
         'eval "${FETCH_HOOK:-:}"\nmkdir -p musl-1.2.3 && printf \'#!/bin/sh\\nexit 1\\n\' >musl-1.2.3/configure '
         '&& chmod +x musl-1.2.3/configure && : >musl_1.2.3-1.dsc')
    return root


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


# One table of what the builder must refuse or leave alone, as root and as
# another user: each row names who runs it, from which checkout, and the
# path it must leave as it was (or as a row's stand-in fetch left it).
def check_toolchain_refusals(args):
    # Folders every user can reach, for the rows run as nobody.
    with tempfile.TemporaryDirectory(prefix="swadm toolchain ") as work:
        folder(work)
        root = checkout(work, args.source)
        fetching = fetching_checkout(work, args.source)
        a_file = os.path.join(work, "a file")
        write(a_file, "mine\n")
        users = folder(os.path.join(work, "user's dir"))
        write(os.path.join(users, "notes"), "mine\n")
        fresh = os.path.join(work, "fresh dir")
        done = folder(os.path.join(work, "done dir"))
        write(os.path.join(done, ".swadm-toolchain"), "")
        with open(os.path.join(root, BUILDER), "rb") as f:
            builder_digest = hashlib.sha256(f.read()).hexdigest()
        write(os.path.join(done, "built.stamp"),
              f"musl 1.2.3 for mips with mips-linux-gnu-gcc in {done} by builder {builder_digest}\n")
        other_user = can_be_nobody()
        if other_user:
            nobodys = folder(os.path.join(work, "nobody's dir"), owner=NOBODY)
            unlistable = folder(os.path.join(work, "unlistable"), 0o300, NOBODY)
            groups = folder(os.path.join(work, "group's folder"), 0o775)
            os.chown(groups, 0, NOBODY)
            folder(os.path.join(groups, "sub"))
            roots = folder(os.path.join(work, "root's folder"))
            swap = shlex.join(as_nobody(["sh", "-c", 'mv "$0/sub" "$0/old" && ln -s "$1" "$0/sub"',
                                         groups, roots]))
            sticky = folder(os.path.join(work, "sticky"), 0o1777)
            meanwhile = os.path.join(sticky, "made meanwhile")
        open_to_all = folder(os.path.join(work, "open to all"), 0o777)
        nobodys_link = os.path.join(work, "nobody's link")
        os.symlink(folder(os.path.join(work, "root's dir")), nobodys_link)
        if other_user:
            os.lchown(nobodys_link, NOBODY, NOBODY)
        linked_lock = folder(os.path.join(work, "linked lock"))
        write(os.path.join(linked_lock, ".swadm-toolchain"), "")
        victim = os.path.join(work, "victim")
        write(victim, "precious\n")
        os.symlink(victim, os.path.join(linked_lock, ".lock"))
        filled = folder(os.path.join(work, "filled while fetching"))
        arrives = f'mkdir -p "{filled}/src" && echo mine >"{filled}/src/notes"'

        bindir = folder(os.path.join(work, "bin"))
        calls = os.path.join(work, "calls")
        stub(bindir, "apt-get", f'echo "apt-get $*" >>"{calls}"; echo "E: no network" >&2; exit 100')
        stub(bindir, "make", f'echo "make $*" >>"{calls}"; exit 1')
        env = {**os.environ, "PATH": bindir + os.pathsep + os.environ["PATH"]}
        no_cross = {**os.environ, "PATH": path_without_cross_compiler(work)}
        cases = [
            # who (self: the caller), checkout, arguments, environment, status, the message, the path it must
            # leave alone (a wrong command line is tests/scripts/options_test.py's)
            ("self", root, ["musl", a_file], env, 1, "is not a folder", a_file),
            ("self", root, ["uclibc-ng", users], env, 1, "holds no .swadm-toolchain", users),
            ("self", root, ["musl", fresh], no_cross, 1, "mips-linux-gnu-gcc not found", fresh),
            ("self", root, ["--arch", "mipsel", "uclibc-ng", fresh], no_cross, 1,
             "mipsel-linux-gnu-gcc not found", fresh),
            ("self", root, ["musl", fresh], env, 1, "could not fetch musl", fresh),
            ("self", root, ["uclibc-ng", fresh], env, 1, "could not fetch uclibc-ng", fresh),
            ("self", root, ["musl", done], env, 0, "", done),
            # Catches a DIR others may write taken.
            ("self", root, ["musl", open_to_all], env, 1, "writable by other users", open_to_all),
            # Catches DIR/.lock opened through a link: its target truncated.
            ("self", fetching, ["musl", linked_lock], env, 1, ".lock' is a link", victim),
            # Catches a folder that arrived in DIR while the source was fetched
            # deleted as the builder's own.
            ("self", fetching, ["musl", filled], {**env, "FETCH_HOOK": arrives}, 1,
             "holds no .swadm-toolchain", (filled, {"src": None, "src/notes": digest("mine\n")})),
        ]
        if other_user:
            cases += [
                # Catches a DIR of another user's taken: its owner could swap in links.
                ("self", root, ["musl", nobodys], env, 1, "belongs to another user", nobodys),
                # Catches a link of another user's on DIR's path followed.
                ("self", root, ["musl", os.path.join(nobodys_link, "tc")], env, 1,
                 "a link of another user's", os.path.join(work, "root's dir")),
                # Catches a DIR that cannot be listed taken as empty.
                ("nobody", root, ["musl", unlistable], env, 1, "cannot list", unlistable),
                # Catches a folder above DIR that another user's group may
                # write taken: that user swaps DIR's parent for a link to a
                # folder of root's while the source is fetched.
                ("self", fetching, ["musl", os.path.join(groups, "sub", "tc")],
                 {**env, "FETCH_HOOK": swap}, 1, "writable by other users", roots),
                # Catches DIR's missing parent, made by another user while
                # the source is fetched, taken unchecked.
                ("self", fetching, ["musl", os.path.join(meanwhile, "tc")],
                 {**env, "FETCH_HOOK": shlex.join(as_nobody(["mkdir", "-m", "777", meanwhile]))}, 1,
                 "belongs to another user", (sticky, {os.path.basename(meanwhile): None})),
            ]
        problems = [p for p in (refusal_problem(*case, calls) for case in cases) if p]
        if problems:
            raise Failure("\n".join(problems))
        if not other_user:
            skip("the rows of another user need root and setpriv")


def refusal_problem(who, tree, argv, run_env, status, message, untouched, calls):
    """What is wrong with one row of check_toolchain_refusals, or None."""
    path, after = untouched if isinstance(untouched, tuple) else (untouched, None)
    before = snapshot(path)
    write(calls, "")
    os.chmod(calls, 0o666)
    command = [os.path.join(tree, BUILDER), *argv]
    proc = subprocess.run(command if who == "self" else as_nobody(command), env=run_env,
                          capture_output=True, text=True, cwd=os.path.dirname(tree))
    where = f"mips-toolchain.sh {' '.join(argv)} as {who}"
    if proc.returncode != status:
        return f"{where}: status {proc.returncode}, expected {status}:\n{proc.stdout}{proc.stderr}"
    if status and (proc.stdout or len(proc.stderr.splitlines()) != 1
                   or not proc.stderr.startswith("cmake/mips-toolchain.sh: ")
                   or message not in proc.stderr):
        return f"{where}: not one line with {message!r}:\n{proc.stderr}"
    if not status and (proc.stdout or proc.stderr):
        return f"{where}: said {proc.stdout!r} {proc.stderr!r}"
    with open(calls, encoding="utf-8") as f:
        ran = f.read()
    if "make" in ran or ("apt-get" in ran and "could not fetch" not in message):
        return f"{where}: did work: {ran}"
    if snapshot(path) != (after if after is not None else before):
        return f"{where}: changed {path}: {snapshot(path)}"
    return None


def run_builder(builder, libc, target, env, **kw):
    return subprocess.Popen([builder, "--jobs", "4", libc, target], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, **kw)


def check_linking(target, triple):
    """The wrappers of a finished toolchain under a path with spaces link a
    static program that runs under qemu-user."""
    program = os.path.join(os.path.dirname(target), "hello world")
    write(program + ".c", '#include <stdio.h>\nint main(void){puts("hello");return 0;}\n')
    gcc = os.path.join(target, "bin", f"{triple}-gcc")
    proc = subprocess.run([gcc, "-Os", "-o", program, program + ".c"], capture_output=True, text=True)
    if proc.returncode:
        raise Failure(f"{gcc} cannot link a program:\n{proc.stderr}")
    proc = subprocess.run([gcc, "-v"], capture_output=True, text=True)
    sysroot = os.path.join(target, "sysroot")
    if proc.returncode or f"--with-sysroot={sysroot} " not in proc.stderr:
        raise Failure(f"{gcc} -v (status {proc.returncode}) does not name --with-sysroot={sysroot}:\n"
                      f"{proc.stderr}")
    qemu = shutil.which("qemu-mips-static")
    if qemu:
        out = subprocess.run(["unshare", "-n", qemu, program], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout != "hello\n":
            raise Failure(f"the linked program printed {out.stdout!r}")


# Catches: a run cut short that the next run does not repair (a half-built
# sysroot taken as finished), two runs on one DIR building at once or one of
# them failing, a user's file in the builder's DIR deleted, wrappers that
# break on a checkout path or DIR with a space, a | or a & (their -v), and
# a run from a checkout whose path has a space (the builder's own
# temporary tree goes to a plain TMPDIR, and only a killed run leaves it).
def check_toolchain_build(args):
    if not shutil.which("mips-linux-gnu-gcc"):
        skip("mips-linux-gnu-gcc is missing (Debian package g++-mips-linux-gnu)")
    with tempfile.TemporaryDirectory(dir=args.work) as work, \
            tempfile.TemporaryDirectory(prefix="swadm-toolchain-tmp.", dir=plain_tmp()) as tmp:
        root = checkout(work, args.source)
        builder = os.path.join(root, BUILDER)
        env = {**os.environ, "TMPDIR": tmp}
        target = os.path.join(work, "tool chain | & co")

        # Cut short while compiling: killed with its children.
        first = run_builder(builder, "musl", target, env)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if first.poll() is not None:
                raise Failure(f"the first run ended before it was cut short:\n{first.communicate()}")
            log = os.path.join(target, "src", "build.log")
            if os.path.exists(log) and os.path.getsize(log) > 0:
                break
            time.sleep(0.2)
        else:
            raise Failure("the first run never started compiling")
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
        killed = set(os.listdir(tmp))
        if os.path.exists(os.path.join(target, "built.stamp")):
            raise Failure("a run cut short left a stamp")
        write(os.path.join(target, "notes"), "mine\n")

        # Two runs at once: one builds, the other waits and finds it done.
        runs = [run_builder(builder, "musl", target, env) for _ in range(2)]
        outs = [r.communicate(timeout=900) for r in runs]
        for r, (out, err) in zip(runs, outs):
            if r.returncode != 0:
                raise Failure(f"a run after the cut-short one failed ({r.returncode}):\n{err}")
        builds = sum("== building" in err for _, err in outs)
        if builds != 1:
            raise Failure(f"{builds} of two runs on one DIR built:\n{outs}")
        with open(os.path.join(target, "notes"), encoding="utf-8") as f:
            if f.read() != "mine\n":
                raise Failure("the user's file in DIR changed")
        check_linking(target, "mips-linux-musl")

        # A finished toolchain is left alone.
        before = snapshot(target)
        again = subprocess.run([builder, "musl", target], env=env, capture_output=True, text=True)
        if again.returncode or again.stderr or snapshot(target) != before:
            raise Failure(f"a finished toolchain was built again or touched:\n{again.stderr}")
        if set(os.listdir(tmp)) - killed:
            raise Failure(f"the builder left {sorted(set(os.listdir(tmp)) - killed)} in TMPDIR")


def plain_tmp():
    """A temporary folder whose path has no space, which neither C
    library's build takes: the machine's own, whatever the checkout's path."""
    for candidate in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        if not any(c.isspace() for c in candidate) and os.path.isdir(candidate):
            return candidate
    skip("no temporary folder without a space in its path")


def fake_buildroot(top):
    """A Buildroot tree as buildroot.py reads it before building: a
    Makefile, and a utils/check-package that imports its library (as
    Buildroot's does, where Python would leave byte code) and finds nothing."""
    write(os.path.join(top, "Makefile"), "all:\n\tfalse\n")
    write(os.path.join(top, "utils", "checkpackagelib", "__init__.py"), "")
    write(os.path.join(top, "utils", "check-package"),
          "import os, sys\nsys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n"
          "import checkpackagelib\nprint('0 warnings generated')\n")
    return top


# One table of what the Buildroot check (tests/packaging/buildroot.py) must
# refuse, take or leave alone in --work and in the Buildroot it is named;
# every row stops at the host tools' sources (a stand-in apt-private that
# fails), before anything is built.
def check_buildroot_refusals(args):
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        source = os.path.join(work, "source tree")
        shutil.copytree(os.path.join(args.source, "packaging", "buildroot"),
                        os.path.join(source, "packaging", "buildroot"))
        stub(os.path.join(source, "scripts"), "apt-private", "echo 'E: offline' >&2; exit 1")
        toolchain = os.path.join(work, "toolchain")
        stub(os.path.join(toolchain, "bin"), "mips-linux-uclibc-gcc", "exit 0")
        tree = fake_buildroot(os.path.join(work, "buildroot-fake"))
        tarball = os.path.join(work, "buildroot-fake.tar.gz")
        subprocess.run(["tar", "-czf", tarball, "-C", work, "buildroot-fake"], check=True)
        bindir = os.path.join(work, "bin")
        for tool in ("unshare", "qemu-mips-static", "mips-linux-gnu-readelf", "make", "rsync",
                     "dpkg-source", "autoreconf"):
            if not shutil.which(tool):
                stub(bindir, tool, "exit 1")
        # Byte code as Python writes it by default, so that a tree written into shows.
        env = {**{k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"},
               "PATH": bindir + os.pathsep + os.environ["PATH"]}

        def a_work(name, files=(), owner=None):
            path = folder(os.path.join(work, name))
            for f, text in files:
                write(os.path.join(path, f), text)
            if owner is not None:
                os.chown(path, owner, owner)
            return path

        users = a_work("user's work", [("buildroot-old/notes", "mine\n")])
        marked = a_work("marked work", [(".swadm-buildroot", ""), ("buildroot-mine/notes", "mine\n")])
        cases = [
            # the Buildroot named, --work, what the output must say, the path it must leave alone
            # Catches a non-empty --work that is not the script's taken (its buildroot-* deleted).
            (tarball, users, "FAIL --work", users),
            # Catches a folder of the user's in the script's --work deleted as an old unpack.
            (tarball, marked, "ok   check-package on packaging/buildroot", os.path.join(marked, "buildroot-mine")),
            # Catches an unpacked tree refused, or written into (byte code of check-package).
            (tree, a_work("tree's work"), "ok   check-package on packaging/buildroot", tree),
            # Catches a source that is neither a tarball nor a tree taken, or refused unclearly.
            (toolchain, a_work("no tree's work"), "neither a Buildroot tarball nor a tree", toolchain),
        ]
        if can_be_nobody():
            # Catches a --work of another user's taken.
            nobodys = a_work("nobody's work", owner=NOBODY)
            cases.append((tarball, nobodys, "belongs to another user", nobodys))
            # Catches a --work under a folder another user's group may
            # write taken (that user could swap it for a link).
            groups = a_work("group's folder")
            os.chmod(groups, 0o775)
            os.chown(groups, 0, NOBODY)
            cases.append((tarball, os.path.join(groups, "work"), "writable by other users", groups))
        problems = []
        for named, work_dir, said, untouched in cases:
            before = snapshot(untouched)
            proc = subprocess.run([sys.executable, os.path.join(args.source, "tests", "packaging", "buildroot.py"),
                                   "--source", source, "--work", work_dir, "--toolchain", toolchain],
                                  env={**env, "SWADM_BUILDROOT_SOURCE": named},
                                  capture_output=True, text=True)
            where = f"buildroot.py with {os.path.basename(named)} in {os.path.basename(work_dir)}"
            if proc.returncode != 1 or said not in proc.stdout:
                problems.append(f"{where}: status {proc.returncode}, no {said!r} in:\n{proc.stdout}{proc.stderr}")
            elif snapshot(untouched) != before:
                problems.append(f"{where}: changed {untouched}: {snapshot(untouched)}")
        if problems:
            raise Failure("\n".join(problems))
        if not can_be_nobody():
            skip("the row of another user needs root")


# The files of the source tree that tests/packaging/debian.py reads before
# it builds (the three statements of the version).
VERSION_FILES = ("CMakeLists.txt", "debian/changelog", "debian/source/format",
                 "packaging/buildroot/package/swadm/swadm.mk")


# One table of the --work that the Debian check (tests/packaging/debian.py)
# must refuse as root, beside the user nobody: each row's run stops before
# it copies or builds anything, says why in one line and leaves the folder
# as it was. The source it is given holds only what it reads first.
def check_debian_refusals(args):
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        folder(work)
        source = os.path.join(work, "source tree")
        for name in VERSION_FILES:
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            shutil.copy(os.path.join(args.source, name), os.path.join(source, name))
        shared = folder(os.path.join(work, "shared"), 0o1777)

        def unmarked():
            path = folder(os.path.join(work, "unmarked"))
            write(os.path.join(path, "native", "notes"), "mine\n")
            return path

        def unmarked_packages():
            path = folder(os.path.join(work, "marked"))
            write(os.path.join(path, ".swadm-debian"), "")
            write(os.path.join(path, "packages", "notes"), "mine\n")
            return path

        rows = [
            # the row, its WORK, the words of the refusal
            # Catches WORK/native, WORK/mips and WORK/mipsel deleted whatever they hold.
            ("a WORK with files and no marker", unmarked, "is not empty and holds no .swadm-debian"),
            # Catches a folder in WORK that the check did not make deleted as its own.
            ("WORK/packages without the marker", unmarked_packages, "holds no marker .swadm-debian"),
        ]
        if can_be_nobody():
            rows.append(
                # Catches a WORK that another user made first taken: its owner swaps
                # WORK/native for a link while the package builds, and root takes that
                # user's .debs as its own, unpacks them through the link and runs that
                # user's swadm-sim.
                ("a WORK that nobody made first", lambda: folder(os.path.join(shared, "work"), owner=NOBODY),
                 "belongs to another user (uid %d)" % NOBODY))
        problems = []
        for title, make, said in rows:
            target = make()
            before = snapshot(target)
            proc = subprocess.run([sys.executable, os.path.join(args.source, "tests", "packaging", "debian.py"),
                                   "--source", source, "--work", target],
                                  capture_output=True, text=True, timeout=300)
            lines = proc.stdout.splitlines()
            if proc.returncode != 1 or len(lines) < 3 or lines[0] != "FAIL --work" or said not in lines[1]:
                problems.append(f"{title}: status {proc.returncode}, not one refusal with {said!r}:\n"
                                f"{proc.stdout[-2000:]}{proc.stderr[-2000:]}")
            elif snapshot(target) != before:
                problems.append(f"{title}: changed {target}: {snapshot(target)}")
        if problems:
            raise Failure("\n".join(problems))
        if not can_be_nobody():
            skip("the row of another user needs root and setpriv")


CHECKS = {
    "apt-private": check_apt_private,
    "toolchain-refusals": check_toolchain_refusals,
    "toolchain-build": check_toolchain_build,
    "buildroot-refusals": check_buildroot_refusals,
    "debian-refusals": check_debian_refusals,
}
