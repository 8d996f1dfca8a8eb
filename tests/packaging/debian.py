#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The Debian packages, built by Debian's own tools and checked as their
user would find them.

Builds, each in a copy of the source tree under WORK (dpkg-buildpackage
writes its .debs beside the tree, so nothing lands in the source tree):

  native   dpkg-buildpackage -us -uc -b -Pnocheck            swadm, swadm-sim
  mips     dpkg-buildpackage -a mips -Pcross,nocheck -us -uc -b     swadm
  mipsel   dpkg-buildpackage -a mipsel -Pcross,nocheck -us -uc -b   swadm

(nocheck natively too: the host preset has run the same suite; the build
without it runs ctest in dh_auto_test, docs/debian.md). Then checks each
.deb's files and fields, lintian --fail-on error,warning on each, each
cross image against the mips and mipsel presets' image (the same bytes once
stripped as dh_strip strips, and the end-to-end table under qemu-user), and
the installed swadm-sim from an unpacked root, run by the user nobody from
another folder, with no file of the source tree.

    debian.py --source DIR --work DIR

Prints one line per check and ends with "N passed, N failed".
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from lab import package_files, results, users

NOBODY = users.NOBODY
# Each build: its name, dpkg-buildpackage's options, the packages it makes.
BUILDS = [
    ("native", ["-Pnocheck"], ["swadm", "swadm-sim"]),
    ("mips", ["-a", "mips", "-Pcross,nocheck"], ["swadm"]),
    ("mipsel", ["-a", "mipsel", "-Pcross,nocheck"], ["swadm"]),
]
# What each package installs, as dpkg-deb -c lists it (directories aside).
FILES = {
    "swadm": ["usr/sbin/swadm", "usr/share/man/man8/swadm.8.gz"],
    "swadm-sim": ["usr/bin/swadm-sim", "usr/share/man/man1/swadm-sim.1.gz"],
}
DOCS = ["usr/share/doc/{p}/changelog.gz", "usr/share/doc/{p}/copyright", "usr/share/lintian/overrides/{p}"]
PROGRAMS = ("usr/sbin/swadm", "usr/bin/swadm-sim")
# dh_strip's options for an executable: the preset's image stripped so is
# the package's.
DH_STRIP = ["--remove-section=.comment", "--remove-section=.note"]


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


def source_copy(source, dest):
    """The tree as a checkout has it: no build/, no .git."""
    shutil.rmtree(dest, ignore_errors=True)
    shutil.copytree(source, dest, symlinks=True,
                    ignore=lambda d, names: [n for n in names if os.path.join(d, n) in
                                             (os.path.join(source, "build"), os.path.join(source, ".git"))
                                             or n == "__pycache__"])


def build(args, name, options, packages):
    """dpkg-buildpackage in a copy; exactly the packages expected result."""
    top = os.path.join(args.work, name)
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    source_copy(args.source, os.path.join(top, "src"))
    run(["dpkg-buildpackage", "-us", "-uc", "-b", *options], cwd=os.path.join(top, "src"),
        log=os.path.join(top, "build.log"))
    debs = sorted(f for f in os.listdir(top) if f.endswith(".deb"))
    arch = options[1] if options[0] == "-a" else run(["dpkg", "--print-architecture"]).strip()
    want = sorted("%s_%s_%s.deb" % (p, args.version, arch) for p in packages)
    if debs != want:
        raise results.Failure("made %s, expected %s" % (debs, want))
    return ", ".join(debs)


def deb_path(args, build_name, package):
    (deb,) = [f for f in os.listdir(os.path.join(args.work, build_name))
              if f.startswith(package + "_") and f.endswith(".deb")]
    return os.path.join(args.work, build_name, deb)


def contents(deb, package):
    """The files, root's, the programs 0755 and the rest 0644, and nothing else."""
    listed = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        if not mode.startswith("d"):
            listed[path[2:]] = (mode, owner)
    want = FILES[package] + [d.format(p=package) for d in DOCS]
    if sorted(listed) != sorted(want):
        raise results.Failure("holds %s, expected %s" % (sorted(listed), sorted(want)))
    wrong = {p: m for p, m in listed.items()
             if m != ("-rwxr-xr-x" if p in PROGRAMS else "-rw-r--r--", "root/root")}
    if wrong:
        raise results.Failure("modes or owners: %s" % wrong)
    return "%d files" % len(listed)


def fields(deb, arch, cross):
    """Architecture, and Built-Using as the build machine's C library has it."""
    got = {f: run(["dpkg-deb", "-f", deb, f]).strip() for f in ("Package", "Architecture", "Built-Using")}
    want_using = [cross_glibc(arch) if cross else source_of("libc6-dev")]
    if got["Package"] == "swadm-sim":
        want_using.append(source_of("libseccomp-dev"))
    if got["Architecture"] != arch or got["Built-Using"] != ", ".join(want_using):
        raise results.Failure("%s; expected Architecture %s, Built-Using %s" % (got, arch, ", ".join(want_using)))
    return "Built-Using: " + got["Built-Using"]


def source_of(package):
    return run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", package])


def cross_glibc(arch):
    """The cross C library is glibc's, repacked: its Built-Using names it."""
    using = run(["dpkg-query", "-W", "-f=${Built-Using}", "libc6-dev-%s-cross" % arch])
    found = [u.strip() for u in using.split(",") if u.strip().startswith("glibc ")]
    if len(found) != 1:
        raise results.Failure("libc6-dev-%s-cross names no glibc in its Built-Using: %r" % (arch, using))
    return found[0]


def lintian(deb):
    """lintian's tags (its word on running as root aside)."""
    proc = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True)
    if proc.returncode != 0:
        raise results.Failure("lintian exited %d:\n%s%s" % (proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout.strip().replace("\n", "; ") or "no tags"


def unpacked(args, name, debs):
    folder = os.path.join(args.work, name, "root")
    shutil.rmtree(folder, ignore_errors=True)
    for deb in debs:
        run(["dpkg-deb", "-x", deb, folder])
    return folder


def same_image(args, arch):
    """The package's image is the preset's, stripped as dh_strip strips."""
    preset = os.path.join(args.source, "build", arch, "swadm")
    if not os.path.isfile(preset):
        raise results.Failure("%s is missing: run the %s preset first (scripts/test runs it before this step)"
                      % (preset, arch))
    stripped = os.path.join(args.work, arch, "preset-swadm")
    run([arch + "-linux-gnu-strip", *DH_STRIP, "-o", stripped, preset])
    root = unpacked(args, arch, [deb_path(args, arch, "swadm")])
    with open(stripped, "rb") as a, open(os.path.join(root, "usr", "sbin", "swadm"), "rb") as b:
        if a.read() != b.read():
            raise results.Failure("usr/sbin/swadm differs from %s stripped with %s" % (preset, " ".join(DH_STRIP)))
    return "%d bytes, the same as build/%s/swadm" % (os.path.getsize(stripped), arch)


def table(args, image, where, *extra):
    out = run([sys.executable, os.path.join(args.source, "tests", "e2e", "run_table.py"),
               "--image", image, "--where", where, *extra],
              env={"PYTHONPATH": args.source})
    return out.strip().splitlines()[-1] if out.strip() else ""


def reachable_root(args, debs):
    """The packages unpacked where the user nobody can reach them: under
    WORK when every folder above it lets others through, else in a
    temporary folder of its own (removed at the end)."""
    base = os.path.join(args.work, "native")
    parts = base.split(os.sep)
    if not all(os.stat(os.sep.join(parts[:i]) or os.sep).st_mode & 0o001 for i in range(1, len(parts))):
        base = tempfile.mkdtemp(prefix="swadm-debian-")
        args.cleanup.append(base)
    root = os.path.join(base, "root")
    shutil.rmtree(root, ignore_errors=True)
    for deb in debs:
        run(["dpkg-deb", "-x", deb, root])
    for d in (base, root):
        os.chmod(d, 0o755)
    return root


def installed_sim(root):
    """swadm-sim -- swadm as nobody, from /, with a runtime folder of
    nobody's own and an environment of nothing else."""
    runtime = os.path.join(os.path.dirname(root), "runtime-nobody")
    shutil.rmtree(runtime, ignore_errors=True)
    os.mkdir(runtime, 0o700)
    os.chown(runtime, NOBODY, NOBODY)
    env = ["PATH=%s/usr/bin:%s/usr/sbin:/usr/bin:/bin" % (root, root), "XDG_RUNTIME_DIR=" + runtime]
    argv = ["unshare", "-n", *users.prefix(),
            "env", "-i", *env]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True, help="this source tree")
    ap.add_argument("--work", required=True, help="a folder under build/ for the copies and packages")
    args = ap.parse_args()
    args.source, args.work = os.path.abspath(args.source), os.path.abspath(args.work)
    args.cleanup = []
    missing = [t for t in ("dpkg-buildpackage", "dh", "lintian", "qemu-mips-static", "qemu-mipsel-static",
                           "mips-linux-gnu-strip", "mipsel-linux-gnu-strip") if not shutil.which(t)]
    if missing:
        results.check("the packaging tools", ["%s is missing (see scripts/packages)" % t for t in missing])
        return results.close()
    try:
        found = package_files.versions(args.source)
    except package_files.Refused as e:
        results.check("the upstream version", [str(e)])
        return results.close()
    args.version = found["debian/changelog"]
    os.makedirs(args.work, exist_ok=True)
    try:
        checks(args)
    finally:
        for folder in args.cleanup:
            shutil.rmtree(folder, ignore_errors=True)
    return results.close()


def checks(args):
    for name, options, packages in BUILDS:
        if not results.attempt("dpkg-buildpackage %s" % " ".join(["-us", "-uc", "-b", *options]),
                     build, args, name, options, packages):
            continue
        arch = run(["dpkg-deb", "-f", deb_path(args, name, "swadm"), "Architecture"]).strip()
        for package in packages:
            deb = deb_path(args, name, package)
            label = os.path.basename(deb)
            results.attempt("%s: files" % label, contents, deb, package)
            results.attempt("%s: fields" % label, fields, deb, arch, name != "native")
            results.attempt("%s: lintian" % label, lintian, deb)
        if name == "native":
            root = reachable_root(args, [deb_path(args, name, p) for p in packages])
            results.attempt("the installed swadm under the installed swadm-sim: end-to-end table", table, args,
                  os.path.join(root, "usr", "sbin", "swadm"), "sim",
                  "--sim", os.path.join(root, "usr", "bin", "swadm-sim"))
            if users.prefix() is None:
                results.unavailable("the installed swadm-sim run by nobody", "needs root and setpriv")
            else:
                results.attempt("the installed swadm-sim run by nobody from /", installed_sim, root)
        elif results.attempt("%s: the image of the %s preset" % (name, name), same_image, args, name):
            results.attempt("%s: end-to-end table under qemu-user" % name, table, args,
                  os.path.join(args.work, name, "root", "usr", "sbin", "swadm"), "qemu",
                  "--emulator", shutil.which("qemu-%s-static" % name))


if __name__ == "__main__":
    sys.exit(main())
