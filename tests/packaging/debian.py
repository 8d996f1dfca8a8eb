#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The Debian packages, built by Debian's own tools and checked as their
user would find them.

Builds the README's three builds, one after the other in one copy of the
source tree under WORK/packages (dpkg-buildpackage writes its .debs beside
the tree, so nothing lands in the source tree), then the source package
in the same copy:

  dpkg-buildpackage -us -uc -b -Pnocheck                   swadm, swadm-sim
  dpkg-buildpackage -a mips -Pcross,nocheck -us -uc -b     swadm
  dpkg-buildpackage -a mipsel -Pcross,nocheck -us -uc -b   swadm
  dpkg-buildpackage -S -us -uc                             the source package

(nocheck natively too: the host preset has run the same suite; the build
without it runs ctest in dh_auto_test, docs/debian.md). The copy holds a
stand-in of the presets' build/ folder, as a checkout does. Then checks
each .deb's files, time stamps and fields, lintian on each package and on
the source package, the source package's files, each image's GNU_STACK,
hardening-check on swadm-sim, each cross image against the mips and mipsel
presets' image (the same bytes once stripped as dh_strip strips, and the
end-to-end table under qemu-user), the installed swadm-sim from an
unpacked root, run by the user nobody from another folder, and the
autopkgtest (debian/tests) under autopkgtest's null runner.

    debian.py --source DIR --work DIR

WORK goes through the path rule (lab.paths) and is this script's: it holds
the marker .swadm-debian, or is empty and gets it. WORK/packages carries
the same marker, and the script deletes nothing else.

Prints one line per check and ends with "N passed, N failed".
"""
import argparse
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

from lab import package_files, paths, results, users

NOBODY = users.NOBODY
MARKER = ".swadm-debian"
MARKER_TEXT = "made by tests/packaging/debian.py, which may delete this folder"
# Each build: its name, dpkg-buildpackage's options, the packages it makes.
BUILDS = [
    ("native", ["-Pnocheck"], ["swadm", "swadm-sim"]),
    ("mips", ["-a", "mips", "-Pcross,nocheck"], ["swadm"]),
    ("mipsel", ["-a", "mipsel", "-Pcross,nocheck"], ["swadm"]),
]
# What each package installs (directories aside).
FILES = {
    "swadm": ["usr/sbin/swadm", "usr/share/man/man8/swadm.8.gz", "usr/share/lintian/overrides/swadm"],
    "swadm-sim": ["usr/bin/swadm-sim", "usr/share/man/man1/swadm-sim.1.gz"],
}
DOCS = ["usr/share/doc/{p}/changelog.gz", "usr/share/doc/{p}/copyright"]
PROGRAMS = {"swadm": "usr/sbin/swadm", "swadm-sim": "usr/bin/swadm-sim"}
# dh_strip's options for an executable: the preset's image stripped so is
# the package's.
DH_STRIP = ["--remove-section=.comment", "--remove-section=.note"]
# What dpkg-source leaves out of a tree by default and this tree holds.
SOURCE_DEFAULT_IGNORED = {".gitignore"}
# Stands for the presets' build trees in a checkout (build/PRESET/...).
BUILD_STAND_IN = "build/host/CMakeCache.txt"
# Bookworm's C library start files (crt1.o and the like) carry no IBT or
# SHSTK property, so no program linked here has it, whatever it is
# compiled with.
HARDENING_CHECK = ["hardening-check", "--nocfprotection"]
TOOLS = ("dpkg-buildpackage", "dh", "lintian", "hardening-check", "autopkgtest", "unshare",
         "qemu-mips-static", "qemu-mipsel-static", "mips-linux-gnu-strip", "mipsel-linux-gnu-strip",
         "mips-linux-gnu-readelf", "mipsel-linux-gnu-readelf", "readelf")


def run(cmd, *, cwd=None, env=None, log=None):
    """Runs cmd, its output to log or returned; a non-zero status fails."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DEB_BUILD_OPTIONS")}
    full_env.update(env or {})
    out = open(log, "w", encoding="utf-8") if log else subprocess.PIPE
    try:
        proc = subprocess.run(cmd, cwd=cwd, env=full_env, stdout=out, stderr=subprocess.STDOUT,
                              text=True)
    finally:
        if log:
            out.close()
    if proc.returncode != 0:
        if log:
            with open(log, encoding="utf-8", errors="replace") as f:
                tail = "".join(f.readlines()[-30:])
        else:
            tail = proc.stdout[-3000:]
        where = " (log %s)" % log if log else ""
        raise results.Failure("%s exited %d%s:\n%s" % (" ".join(cmd), proc.returncode, where, tail))
    return proc.stdout or ""


def tree_files(top):
    """Every file and link under top, relative to it."""
    return {os.path.relpath(os.path.join(d, n), top)
            for d, dirs, names in os.walk(top) for n in names + [x for x in dirs if os.path.islink(os.path.join(d, x))]}


def source_copy(args):
    """The tree as a checkout has it: no build/, no .git; then a stand-in
    of the presets' build/. Returns the files a source package must hold."""
    dest = args.tree
    shutil.copytree(args.source, dest, symlinks=True,
                    ignore=lambda d, names: [n for n in names if os.path.join(d, n) in
                                             (os.path.join(args.source, "build"), os.path.join(args.source, ".git"))
                                             or n == "__pycache__"])
    args.tree_files = tree_files(dest) - SOURCE_DEFAULT_IGNORED
    stand_in = os.path.join(dest, BUILD_STAND_IN)
    os.makedirs(os.path.dirname(stand_in))
    with open(stand_in, "w", encoding="utf-8") as f:
        f.write("# the host preset's build tree\n")
    return "%d files" % len(args.tree_files)


def debs(args):
    return {f for f in os.listdir(args.top) if f.endswith(".deb")}


def build(args, name, options, packages):
    """dpkg-buildpackage in the copy; exactly the packages expected result."""
    before = debs(args)
    run(["dpkg-buildpackage", "-us", "-uc", "-b", *options], cwd=args.tree,
        log=os.path.join(args.top, "build-%s.log" % name))
    made = sorted(debs(args) - before)
    arch = options[1] if options[0] == "-a" else run(["dpkg", "--print-architecture"]).strip()
    want = sorted("%s_%s_%s.deb" % (p, args.version, arch) for p in packages)
    if made != want:
        raise results.Failure("made %s, expected %s" % (made, want))
    return ", ".join(made)


def deb_path(args, package, arch):
    return os.path.join(args.top, "%s_%s_%s.deb" % (package, args.version, arch))


# Catches a file too many or too few, a wrong mode or owner, and time
# stamps of the build (a changelog dated after it: SOURCE_DATE_EPOCH then
# clamps nothing, and two builds differ).
def contents(args, deb, package):
    """The files, root's, the program 0755 and the rest 0644, and nothing
    else; every time stamp the changelog's (SOURCE_DATE_EPOCH clamps the
    build's later times to it)."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        members = tar.getmembers()
    listed = {m.name[2:]: m for m in members if not m.isdir()}
    want = FILES[package] + [d.format(p=package) for d in DOCS]
    if sorted(listed) != sorted(want):
        raise results.Failure("holds %s, expected %s" % (sorted(listed), sorted(want)))
    wrong = {p: (oct(m.mode), m.uname, m.gname) for p, m in listed.items()
             if (m.mode, m.uname, m.gname) != (0o755 if p == PROGRAMS[package] else 0o644, "root", "root")}
    if wrong:
        raise results.Failure("modes or owners: %s" % wrong)
    times = {m.name: m.mtime for m in members if m.mtime != args.epoch}
    if times:
        raise results.Failure("time stamps other than the changelog's (%d): %s" % (args.epoch, times))
    return "%d files, each dated %d" % (len(listed), args.epoch)


# Catches a wrong Built-Using, and the lost Multi-Arch and Recommends.
def fields(deb, arch, cross):
    """Architecture, and swadm's Built-Using as the build machine's C library has it."""
    got = {f: run(["dpkg-deb", "-f", deb, f]).strip()
           for f in ("Package", "Architecture", "Built-Using", "Multi-Arch", "Recommends")}
    if got["Package"] == "swadm":
        want = {"Architecture": arch, "Built-Using": cross_glibc(arch) if cross else source_of("libc6-dev"),
                "Multi-Arch": "foreign", "Recommends": ""}
    else:
        want = {"Architecture": arch, "Built-Using": "", "Multi-Arch": "no", "Recommends": "swadm"}
    wrong = {k: got[k] for k, v in want.items() if got[k] != v}
    if wrong:
        raise results.Failure("%s; expected %s" % (wrong, {k: want[k] for k in wrong}))
    return ", ".join("%s: %s" % (k, got[k]) for k in want if got[k] not in ("", "no") and k != "Architecture")


def source_of(package):
    return run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", package])


def cross_glibc(arch):
    """The cross C library is glibc's, repacked: its Built-Using names it."""
    using = run(["dpkg-query", "-W", "-f=${Built-Using}", "libc6-dev-%s-cross" % arch])
    found = [u.strip() for u in using.split(",") if u.strip().startswith("glibc ")]
    if len(found) != 1:
        raise results.Failure("libc6-dev-%s-cross names no glibc in its Built-Using: %r" % (arch, using))
    return found[0]


def lintian(package):
    """lintian's tags (its word on running as root aside)."""
    proc = subprocess.run(["lintian", "--fail-on", "error,warning", package], capture_output=True, text=True)
    if proc.returncode != 0:
        raise results.Failure("lintian exited %d:\n%s%s" % (proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout.strip().replace("\n", "; ") or "no tags"


def unpacked(args, name, debs):
    folder = os.path.join(args.top, "root-" + name)
    for deb in debs:
        run(["dpkg-deb", "-x", deb, folder])
    return folder


# Catches a packaged program that asks for an executable stack (the MIPS
# glibc images did) or a swadm that is not static.
def linking(args, root, package, arch):
    """The packaged program as tests/linking reads an image: its stack is
    not executable, and swadm is static."""
    readelf = "readelf" if arch == args.native else "%s-linux-gnu-readelf" % arch
    extra = ["--static"] if package == "swadm" else []
    run([sys.executable, os.path.join(args.source, "tests", "linking", "check_image.py"),
         "--readelf", readelf, *extra, os.path.join(root, PROGRAMS[package])],
        env={"PYTHONPATH": args.source})
    return "GNU_STACK without the execute flag" + (", static" if extra else "")


# Catches a swadm-sim built without Debian's hardening (static, no PIE,
# no RELRO or BIND_NOW, no stack protector or fortify).
def hardening(root):
    run(HARDENING_CHECK + [os.path.join(root, PROGRAMS["swadm-sim"])])
    return "PIE, stack protector, fortify, RELRO, BIND_NOW (control flow integrity not asked)"


# Catches a source package that carries the other builds' obj-*/ trees or
# the presets' build/ (lintian: source-is-missing), or lacks a file.
def source_package(args):
    """dpkg-buildpackage -S after the three builds: the tree's files, and
    none of the builds' trees or the presets' build/."""
    run(["dpkg-buildpackage", "-S", "-us", "-uc"], cwd=args.tree, log=os.path.join(args.top, "build-source.log"))
    tarball = os.path.join(args.top, "swadm_%s.tar.xz" % args.version)
    with tarfile.open(tarball) as tar:
        names = {m.name.split("/", 1)[1] for m in tar.getmembers() if "/" in m.name and not m.isdir()}
    extra, missing = sorted(names - args.tree_files), sorted(args.tree_files - names)
    if extra or missing:
        raise results.Failure("%s holds more than the tree: %s; lacks %s" % (tarball, extra[:20], missing[:20]))
    return "%d files, as the tree" % len(names)


def same_image(args, arch, root):
    """The package's image is the preset's, stripped as dh_strip strips."""
    preset = os.path.join(args.source, "build", arch, "swadm")
    if not os.path.isfile(preset):
        raise results.Failure("%s is missing: run the %s preset first (scripts/test runs it before this step)"
                              % (preset, arch))
    stripped = os.path.join(args.top, "preset-swadm-" + arch)
    run([arch + "-linux-gnu-strip", *DH_STRIP, "-o", stripped, preset])
    with open(stripped, "rb") as a, open(os.path.join(root, PROGRAMS["swadm"]), "rb") as b:
        if a.read() != b.read():
            raise results.Failure("usr/sbin/swadm differs from %s stripped with %s" % (preset, " ".join(DH_STRIP)))
    return "%d bytes, the same as build/%s/swadm" % (os.path.getsize(stripped), arch)


def table(args, image, where, *extra):
    out = run([sys.executable, os.path.join(args.source, "tests", "e2e", "run_table.py"),
               "--image", image, "--where", where, *extra],
              env={"PYTHONPATH": args.source})
    return out.strip().splitlines()[-1] if out.strip() else ""


def reachable_root(args, debs):
    """The packages unpacked where the user nobody can reach them: in
    WORK/packages when every folder above it lets others through, else in
    a temporary folder of this script's (removed at the end)."""
    base = args.top
    parts = base.split(os.sep)
    if not all(os.stat(os.sep.join(parts[:i]) or os.sep).st_mode & 0o001 for i in range(1, len(parts))):
        base = paths.safe_dir(tempfile.mkdtemp(prefix="swadm-debian-"))
        paths.claim(base, MARKER, MARKER_TEXT)
        args.cleanup.append(base)
    root = os.path.join(base, "root-nobody")
    for deb in debs:
        run(["dpkg-deb", "-x", deb, root])
    for d in (base, root):
        os.chmod(d, 0o755)
    return root


def installed_sim(root):
    """swadm-sim -- swadm as nobody, from /, with a runtime folder of
    nobody's own and an environment of nothing else."""
    runtime = os.path.join(os.path.dirname(root), "runtime-nobody")
    os.mkdir(runtime, 0o700)
    os.chown(runtime, NOBODY, NOBODY)
    env = ["PATH=%s/usr/bin:%s/usr/sbin:/usr/bin:/bin" % (root, root), "XDG_RUNTIME_DIR=" + runtime]
    argv = ["unshare", "-n", *users.prefix(), "env", "-i", *env]
    said = []
    for words, want in ((["vlan", "7"], "portmask==7\n"), (["miir", "1", "2"], "reg 1.2 ==243\n")):
        proc = subprocess.run(argv + ["swadm-sim", "--", "swadm", *words], cwd="/", capture_output=True,
                              text=True, timeout=30)
        if (proc.returncode, proc.stdout, proc.stderr) != (0, want, ""):
            raise results.Failure("swadm %s: status %d, stdout %r, stderr %r"
                                  % (" ".join(words), proc.returncode, proc.stdout, proc.stderr))
        said.append(proc.stdout.strip())
    state = os.path.join(runtime, "swadm-sim-state")
    if not os.path.isfile(state) or os.stat(state).st_uid != NOBODY:
        raise results.Failure("no state file of nobody's in %s: %s" % (runtime, os.listdir(runtime)))
    return "; ".join(said) + ", the state in nobody's XDG_RUNTIME_DIR"


def installed_packages():
    out = run(["dpkg-query", "-W", "-f=${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n"])
    return set(out.splitlines())


# Catches debian/tests failing on the installed packages, and a run that
# leaves packages installed or removed.
def autopkgtest(args):
    """debian/tests under autopkgtest's null runner, which tests the
    machine it runs on: the two packages are installed for it with dpkg
    (handed to autopkgtest, they would be published through /etc/apt), and
    purged afterwards. A machine that has either installed already is not
    touched. Inside a fresh network namespace, so nothing is fetched."""
    present = [p for p in ("swadm", "swadm-sim") if subprocess.run(
        ["dpkg-query", "-W", "-f=${db:Status-Abbrev}", p], capture_output=True, text=True).stdout.startswith("ii")]
    if present:
        raise results.Failure("%s is installed on this machine: the null runner would replace it "
                              "(remove it first)" % " and ".join(present))
    before = installed_packages()
    out = os.path.join(args.top, "autopkgtest")
    try:
        run(["dpkg", "-i", deb_path(args, "swadm", args.native), deb_path(args, "swadm-sim", args.native)],
            log=os.path.join(args.top, "autopkgtest-install.log"))
        run(["unshare", "-n", "autopkgtest", "-B", "-o", out,
             os.path.join(args.top, "swadm_%s.dsc" % args.version), "--", "null"],
            log=os.path.join(args.top, "autopkgtest.log"))
    finally:
        subprocess.run(["dpkg", "--purge", "swadm", "swadm-sim"], capture_output=True)
    left = installed_packages() ^ before
    if left:
        raise results.Failure("the machine's packages differ after the test: %s" % sorted(left))
    with open(os.path.join(out, "summary"), encoding="utf-8") as f:
        summary = " ".join(f.read().split())
    return summary + "; the packages purged again"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True, help="this source tree")
    ap.add_argument("--work", required=True, help="a folder of this script's for the copy and the packages")
    args = ap.parse_args()
    args.source = os.path.abspath(args.source)
    try:
        args.work = paths.claim(args.work, MARKER, MARKER_TEXT)
        args.top = os.path.join(args.work, "packages")
        paths.remove_claimed(args.top, MARKER)
        paths.claim(args.top, MARKER, MARKER_TEXT)
    except paths.Refused as e:
        results.check("--work", [str(e)])
        return results.close()
    args.tree = os.path.join(args.top, "src")
    args.cleanup = []
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        results.check("the packaging tools", ["%s is missing (see scripts/packages)" % t for t in missing])
        return results.close()
    try:
        found = package_files.versions(args.source)
    except package_files.Refused as e:
        results.check("the upstream version", [str(e)])
        return results.close()
    args.version = found["debian/changelog"]
    args.epoch = int(run(["dpkg-parsechangelog", "-l", os.path.join(args.source, "debian", "changelog"),
                          "-S", "Timestamp"]))
    args.native = run(["dpkg", "--print-architecture"]).strip()
    try:
        checks(args)
    finally:
        for folder in args.cleanup:
            paths.remove_claimed(folder, MARKER)
    return results.close()


def checks(args):
    if not results.attempt("a copy of the tree", source_copy, args):
        return
    built = []
    for name, options, packages in BUILDS:
        if not results.attempt("dpkg-buildpackage %s" % " ".join(["-us", "-uc", "-b", *options]),
                               build, args, name, options, packages):
            continue
        built.append(name)
        arch = args.native if name == "native" else name
        root = unpacked(args, name, [deb_path(args, p, arch) for p in packages])
        for package in packages:
            deb = deb_path(args, package, arch)
            label = os.path.basename(deb)
            results.attempt("%s: files" % label, contents, args, deb, package)
            results.attempt("%s: fields" % label, fields, deb, arch, name != "native")
            results.attempt("%s: lintian" % label, lintian, deb)
            results.attempt("%s: %s" % (label, PROGRAMS[package]), linking, args, root, package, arch)
        if name == "native":
            results.attempt("swadm-sim_%s_%s.deb: hardening-check" % (args.version, arch), hardening, root)
            if users.prefix() is None:
                results.unavailable("the installed swadm-sim run by nobody", "needs root and setpriv")
            else:
                nobodys = reachable_root(args, [deb_path(args, p, arch) for p in packages])
                results.attempt("the installed swadm-sim run by nobody from /", installed_sim, nobodys)
        elif results.attempt("%s: the image of the %s preset" % (name, name), same_image, args, name, root):
            results.attempt("%s: end-to-end table under qemu-user" % name, table, args,
                            os.path.join(root, PROGRAMS["swadm"]), "qemu",
                            "--emulator", shutil.which("qemu-%s-static" % name))
    if len(built) != len(BUILDS):
        return
    if not results.attempt("dpkg-buildpackage -S -us -uc after the three builds", source_package, args):
        return
    results.attempt("swadm_%s.dsc: lintian" % args.version, lintian,
                    os.path.join(args.top, "swadm_%s.dsc" % args.version))
    if os.geteuid() != 0:
        results.unavailable("the autopkgtest under autopkgtest's null runner",
                            "needs root, to install the packages for the test and purge them again")
    else:
        results.attempt("the autopkgtest under autopkgtest's null runner", autopkgtest, args)


if __name__ == "__main__":
    sys.exit(main())
