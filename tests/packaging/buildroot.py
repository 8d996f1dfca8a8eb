#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""swadm as a Buildroot package, built by Buildroot itself, offline.

Takes the Buildroot named by SWADM_BUILDROOT_SOURCE, a release tarball
(unpacked into --work) or an unpacked tree (a folder with Makefile and
utils/check-package, which is only read: the builds are out of tree, with
O= in --work), and builds the board's defconfig of packaging/buildroot with the uClibc-ng
toolchain of cmake/mips-toolchain.sh, inside a fresh network namespace
(unshare -n), so nothing can be downloaded. The external tree is the
checkout's own, as committed: swadm builds from the checkout (the local
site method), and nothing is downloaded. The host tools
Buildroot would download (tar, pkgconf, patchelf) are built from Debian's
source packages, fetched beforehand with scripts/apt-private (the machine's
apt configuration is never written), through <PKG>_OVERRIDE_SRCDIR.

One output tree serves every build: the host tools are built once, and
each later build rebuilds only the toolchain wrapper and swadm:

  1. image swadm, Buildroot's default stack protection (-fstack-protector-strong)
  2. image swadm, BR2_SSP_NONE: the image must be within 2 KB of build 1
  3. image swadm-fixed, default stack protection, in a target/ made afresh

After each, target/ must hold exactly the chosen image, static big-endian
MIPS as the linking check has it, and the end-to-end table must pass on it
under qemu-user. utils/check-package must report nothing on the tree.

Then the release route, as README.md has it for a copy of the package in
another tree: a copy whose swadm.mk names a file:// site instead of the
checkout, holding scripts/release's tarball of a tagged clone, with the
line it prints in swadm.hash, downloads and checks it (swadm-source), and
refuses the tarball once its bytes change.

    buildroot.py --source DIR --work DIR [--jobs N]

--work goes through the path rule (lab/paths.py: every folder of its path
root's or the caller's, writable by no one else) and is this script's when
it holds the marker file .swadm-buildroot (a missing or empty folder gets
one); anything else is refused. Inside it the script deletes only a folder
it made, which carries the same marker.

Prints one line per check and ends with "N passed, N failed"; without a
Buildroot source named, that is one failure (nothing here fetches one).
"""

import argparse
import glob
import os
import re
import runpy
import shutil
import subprocess
import sys
import tarfile
import time

from lab import package_files, paths, results

# The README's table of installed files, as the packaging tests read it.
packaging_checks = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "packaging.py"))

DEFCONFIG = "swadm_mips_uclibc_defconfig"
HOST_TOOLS = {"HOST_TAR": "tar", "HOST_PKGCONF": "pkgconf", "HOST_PATCHELF": "patchelf"}
EMULATOR = "qemu-mips-static"
READELF = "mips-linux-gnu-readelf"
# The stack guard may cost the image this much at most.
SSP_BUDGET = 2048
# What marks --work, and each folder in it, as this script's.
MARKER = ".swadm-buildroot"
MARKED = "made by tests/packaging/buildroot.py, which may delete this folder"


def run(cmd, *, cwd=None, env=None, log=None):
    """Runs cmd; its output goes to log (a path) or is returned. A non-zero
    status is a failure that quotes the output's end."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DESTDIR")}
    full_env.update(env or {})
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(f"\n$ {' '.join(cmd)}\n")
            f.flush()
            proc = subprocess.run(cmd, cwd=cwd, env=full_env, stdout=f, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            with open(log, encoding="utf-8", errors="replace") as f:
                tail = "".join(f.readlines()[-30:])
            raise results.Failure(f"{' '.join(cmd)} exited {proc.returncode} (log {log}):\n{tail}")
        return ""
    proc = subprocess.run(cmd, cwd=cwd, env=full_env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise results.Failure(f"{' '.join(cmd)} exited {proc.returncode}:\n{proc.stdout[-4000:]}")
    return proc.stdout


def fresh(path):
    """path as a new empty folder of this script's: an old one is deleted
    only when it carries the marker, anything else there is a failure."""
    try:
        paths.remove_claimed(path, MARKER)
        return paths.claim(path, MARKER, MARKED)
    except paths.Refused as e:
        raise results.Failure(f"{e}: left as it is") from None


def work_problem(work):
    """Why --work cannot be this script's, or None; a missing or empty one
    is made its own."""
    try:
        paths.claim(work, MARKER, MARKED)
    except paths.Refused as e:
        return str(e)
    return None


def source_problem(source):
    """Why SWADM_BUILDROOT_SOURCE names no Buildroot, or None."""
    if not source:
        # An integrator's check: nothing here brings Buildroot, so running
        # it without naming one is a mistake, not a skip.
        return ("no Buildroot named: set SWADM_BUILDROOT_SOURCE to your buildroot-*.tar.xz "
                "or an unpacked Buildroot tree")
    if os.path.isdir(source):
        if not all(os.path.isfile(os.path.join(source, f)) for f in ("Makefile", "utils/check-package")):
            return (f"SWADM_BUILDROOT_SOURCE={source} is neither a Buildroot tarball nor a tree "
                    "(no Makefile and utils/check-package)")
        return None
    if not os.path.isfile(source) or not tarfile.is_tarfile(source):
        return f"SWADM_BUILDROOT_SOURCE={source} is neither a Buildroot tarball nor a tree"
    return None


class Buildroot:
    """One Buildroot source tree and one output tree, driven offline."""

    def __init__(self, args, source):
        self.args = args
        self.source = source
        self.work = args.work
        self.log = os.path.join(self.work, "build.log")
        self.out = os.path.join(self.work, "output")
        self.ext = os.path.join(args.source, "packaging", "buildroot")
        self.dl = os.path.join(self.work, "dl")
        self.tree = source if os.path.isdir(source) else None
        self.toolchain = args.toolchain or os.path.join(args.source, "build", "toolchains", "mips-uclibc")

    def unpack(self):
        """The named tree as it is, or the tarball unpacked afresh into
        a folder of this script's."""
        if self.tree:
            return f"{self.tree}, read only"
        top = fresh(os.path.join(self.work, "source"))
        run(["tar", "-xf", self.source, "-C", top])
        trees = glob.glob(os.path.join(glob.escape(top), "*", "Makefile"))
        if len(trees) != 1:
            raise results.Failure(f"{self.source} holds no single */Makefile")
        self.tree = os.path.dirname(trees[0])
        return os.path.basename(self.tree)

    def check_package(self):
        top = os.path.join(self.args.source, "packaging", "buildroot")
        files = sorted(os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs)
        # Buildroot's own Python, with python3-magic and flake8 from Debian;
        # -B: no byte code written into the tree.
        out = run(["/usr/bin/python3", "-B", os.path.join(self.tree, "utils", "check-package"), "-b", *files],
                  cwd=self.tree)
        if not re.search(r"^0 warnings generated$", out, re.M):
            raise results.Failure(f"utils/check-package reported:\n{out}")
        return f"{len(files)} files, {out.strip().splitlines()[-1]}"

    def toolchain_ready(self):
        if not self.args.toolchain:
            run([os.path.join(self.args.source, "cmake", "mips-toolchain.sh"), "--jobs", str(self.args.jobs),
                 "uclibc-ng", self.toolchain], log=self.log)
        gcc = os.path.join(self.toolchain, "bin", "mips-linux-uclibc-gcc")
        if not os.access(gcc, os.X_OK):
            raise results.Failure(f"cmake/mips-toolchain.sh left no {gcc}")
        return self.toolchain

    def host_sources(self):
        """Debian's sources of the host tools, fetched once into the work tree."""
        top = os.path.join(self.work, "host-src")
        stamp = os.path.join(top, "fetched.stamp")
        if not os.path.exists(stamp):
            fresh(top)
            run([os.path.join(self.args.source, "scripts", "apt-private"), os.path.join(self.work, "apt"),
                 "source", *HOST_TOOLS.values()], cwd=top, log=self.log)
            open(stamp, "w").close()
        found = {}
        for var, package in HOST_TOOLS.items():
            dirs = [d for d in glob.glob(os.path.join(top, package + "-*")) if os.path.isdir(d)]
            if len(dirs) != 1:
                raise results.Failure(f"no single unpacked {package} source in {top}: {dirs}")
            found[var] = dirs[0]
            # Debian's patchelf source has no configure script; the host's
            # autoreconf makes it once, as Debian's own build does.
            if not os.path.exists(os.path.join(dirs[0], "configure")):
                run(["autoreconf", "-fi"], cwd=dirs[0], log=self.log)
        override = os.path.join(self.work, "local.mk")
        with open(override, "w", encoding="utf-8") as f:
            f.write("".join(f"{var}_OVERRIDE_SRCDIR = {path}\n" for var, path in found.items()))
        return ", ".join(os.path.basename(d) for d in found.values())

    def make(self, *targets):
        """make in the output tree, in a network namespace of its own."""
        env = {"FORCE_UNSAFE_CONFIGURE": "1"} if os.getuid() == 0 else {}
        run(["unshare", "-n", "--", "make", "-C", self.tree, f"O={self.out}", f"BR2_EXTERNAL={self.ext}",
             *targets], env=env, log=self.log)

    def configure(self, **symbols):
        """The defconfig with the machine's paths and the given symbols
        (name: "y", None for not set, or a quoted string)."""
        fresh(self.out)
        fresh(self.dl)
        self.make(DEFCONFIG)
        self.set(BR2_TOOLCHAIN_EXTERNAL_PATH=f'"{self.toolchain}"',
                 BR2_PACKAGE_OVERRIDE_FILE=f'"{os.path.join(self.work, "local.mk")}"',
                 BR2_DL_DIR=f'"{self.dl}"',
                 BR2_JLEVEL=str(self.args.jobs), **symbols)

    def set(self, **symbols):
        config = os.path.join(self.out, ".config")
        with open(config, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for name, value in symbols.items():
            lines = [l for l in lines if not re.match(rf"^(# )?{name}[= ]", l)]
            lines.append(f"# {name} is not set" if value is None else f"{name}={value}")
        with open(config, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        self.make("olddefconfig")
        with open(config, encoding="utf-8") as f:
            text = f.read()
        for name, value in symbols.items():
            want = f"# {name} is not set" if value is None else f"{name}={value}"
            if not re.search(rf"^{re.escape(want)}$", text, re.M):
                raise results.Failure(f"Buildroot's configuration did not take {want}")

    def build(self, what):
        start = time.monotonic()
        self.make()
        return f"{what} in {time.monotonic() - start:.0f} s"

    def rebuild(self, fresh_target):
        """After a change of configuration: the toolchain wrapper (whose
        flags follow the configuration) and swadm, and with fresh_target
        every package's files in a target/ made anew."""
        if fresh_target:
            shutil.rmtree(os.path.join(self.out, "target"))
            for stamp in glob.glob(os.path.join(self.out, "build", "*", ".stamp_target_installed")):
                os.remove(stamp)
        self.make("toolchain-external-custom-dirclean", "swadm-dirclean")

    def release_route(self):
        """A copy of the package that builds the release, as README.md has
        it: its swadm.mk names a site in place of the checkout, its
        swadm.hash holds scripts/release's line. The tarball of a tagged
        clone is downloaded and checked, and refused once it is changed.
        Returns what was refused."""
        clone = fresh(os.path.join(self.work, "release-clone"))
        run(["git", "clone", "-q", self.args.source, os.path.join(clone, "swadm")])
        clone = os.path.join(clone, "swadm")
        run(["git", "-C", clone, "tag", "-f", "v" + package_files.versions(clone)["CMakeLists.txt"]])
        site = os.path.join(fresh(os.path.join(self.work, "release-site")), "site")
        os.mkdir(site)
        line = run([os.path.join(clone, "scripts", "release"), site]).strip()
        if not re.fullmatch(r"sha256  [0-9a-f]{64}  swadm-[0-9.]+\.tar\.gz", line):
            raise results.Failure(f"scripts/release printed {line!r}, not a hash file line")
        ext = os.path.join(fresh(os.path.join(self.work, "release-external")), "buildroot")
        shutil.copytree(self.ext, ext)
        mk = os.path.join(ext, "package", "swadm", "swadm.mk")
        with open(mk, encoding="utf-8") as f:
            lines = f.read().splitlines()
        kept = [f"SWADM_SITE = file://{site}" if x.startswith("SWADM_SITE =") else x for x in lines
                if not x.startswith(("SWADM_SITE_METHOD =", "SWADM_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS ="))]
        if len(kept) != len(lines) - 2:
            raise results.Failure(f"{mk} does not hold the three lines README.md has the copy replace")
        with open(mk, "w", encoding="utf-8") as f:
            f.write("\n".join(kept) + "\n")
        with open(os.path.join(ext, "package", "swadm", "swadm.hash"), "a", encoding="utf-8") as f:
            f.write(line + "\n")
        self.ext, self.out, self.dl = ext, os.path.join(self.work, "release-output"), \
            os.path.join(self.work, "release-dl")
        self.configure()
        self.make("swadm-source")
        (name,) = os.listdir(site)
        if not os.path.isfile(os.path.join(self.dl, "swadm", name)):
            raise results.Failure(f"swadm-source did not download {name}")
        shutil.rmtree(os.path.join(self.dl, "swadm"))
        with open(os.path.join(site, name), "ab") as f:
            f.write(b"\0")
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        proc = subprocess.run(["unshare", "-n", "--", "make", "-C", self.tree, f"O={self.out}",
                               f"BR2_EXTERNAL={self.ext}", "swadm-source"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if proc.returncode == 0 or not re.search(r"sha256 hash.*(mismatch|does not match)|"
                                                 r"ERROR: .*hash", proc.stdout, re.I):
            raise results.Failure(f"a tampered {name} was not refused (status {proc.returncode}):\n"
                                  f"{proc.stdout[-2000:]}")
        return f"{line.split()[-1]} downloaded and checked; changed, refused (hash mismatch)"

    def built_tools(self):
        """The host tools came from the override sources, swadm from the
        checkout: nothing was fetched."""
        fetched = sorted(os.path.relpath(os.path.join(d, f), self.dl)
                         for d, _, fs in os.walk(self.dl) for f in fs if f not in (".lock", MARKER))
        if fetched:
            raise results.Failure(f"the download directory holds {fetched}: a build from the checkout "
                                  "downloads nothing")
        if not glob.glob(os.path.join(self.out, "build", "swadm-custom", ".stamp_rsynced")):
            raise results.Failure("swadm was not built from the checkout (no build/swadm-custom/.stamp_rsynced)")
        for var, package in HOST_TOOLS.items():
            if not glob.glob(os.path.join(self.out, "build", f"host-{package}-custom", ".stamp_host_installed")):
                raise results.Failure(f"host-{package} was not built from its override source")
        return "host tar, pkgconf, patchelf from Debian's sources, swadm from the checkout; no download"


def target_files(target):
    """Every ELF file under target/, relative to it."""
    found = set()
    for top, _, files in os.walk(target):
        for name in files:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.add(os.path.relpath(path, target))
    return found


def check_target(br, image):
    """target/ holds exactly the chosen image: the only ELF file, the only
    file the package installed, and nothing of the other image."""
    target = os.path.join(br.out, "target")
    elves = target_files(target)
    if elves != {f"usr/sbin/{image}"}:
        raise results.Failure(f"target/ holds the ELF files {sorted(elves)}, expected only usr/sbin/{image}")
    # What the package installed is the README's table for the one image
    # (its page too, which Buildroot then drops from target/).
    with open(os.path.join(br.out, "build", "packages-file-list.txt"), encoding="utf-8") as f:
        installed = sorted(l.split(",", 1)[1] for l in f.read().splitlines() if l.startswith("swadm,"))
    rows = packaging_checks["documented_tree"](br.args.source)
    documented = sorted("./usr/" + p for p in packaging_checks["expected"](rows, [image]))
    if installed != documented:
        raise results.Failure(f"the package installed {installed}, documented {documented}")
    left = sorted(os.path.relpath(os.path.join(d, f), target) for d, _, fs in os.walk(target) for f in fs
                  if f.startswith("swadm"))
    if left != [f"usr/sbin/{image}"]:
        raise results.Failure(f"target/ holds {left}, expected only usr/sbin/{image}")
    linking = [sys.executable, os.path.join(br.args.source, "tests", "linking", "check_image.py"),
               "--readelf", READELF, "--static"]
    if image == "swadm-fixed":
        linking.append("--rodata-in-text")
    run(linking + [os.path.join(target, "usr", "sbin", image)],
        env={"PYTHONPATH": br.args.source})
    headers = run([READELF, "-h", os.path.join(target, "usr", "sbin", image)])
    for needle in ("ELF32", "big endian", "MIPS R3000"):
        if needle not in headers:
            raise results.Failure(f"usr/sbin/{image} is not {needle}:\n{headers}")
    return f"usr/sbin/{image} alone, {os.path.getsize(os.path.join(target, 'usr', 'sbin', image))} bytes"


def check_table(br, image):
    """The end-to-end table on the target's image under qemu-user."""
    out = run([sys.executable, os.path.join(br.args.source, "tests", "e2e", "run_table.py"),
               "--image", os.path.join(br.out, "target", "usr", "sbin", image),
               "--where", "qemu", "--emulator", shutil.which(EMULATOR) or EMULATOR],
              env={"PYTHONPATH": br.args.source})
    return out.strip().splitlines()[-1] if out.strip() else ""


def wrapper_guards(br):
    """Whether Buildroot's compiler puts a stack guard into a function with
    a local array, as the configuration asks: the proof that a build's
    stack protection was on or off."""
    probe = os.path.join(br.work, "guard-probe.c")
    with open(probe, "w", encoding="utf-8") as f:
        f.write("void use(char *);\nvoid f(void) { char b[16]; use(b); }\n")
    gcc = os.path.join(br.out, "host", "bin", "mips-linux-uclibc-gcc")
    run([gcc, "-Os", "-c", probe, "-o", probe + ".o"])
    return bool(re.search(r" U __stack_chk_(fail|guard)$", run(["mips-linux-gnu-nm", probe + ".o"]), re.M))


def guard_linked(br, image):
    """Whether the unstripped image links the stack guard's failure path."""
    built = glob.glob(os.path.join(br.out, "build", "swadm-*", image))
    if len(built) != 1:
        raise results.Failure(f"no single built {image} in {br.out}/build/swadm-*")
    symbols = run(["mips-linux-gnu-nm", built[0]])
    return bool(re.search(r" __stack_chk_fail$", symbols, re.M))


# The three builds: what changes, whether target/ is made afresh (None: the
# first build, configured anew), the image.
BUILDS = [
    ("swadm, default stack protection", {}, None, "swadm"),
    ("swadm, BR2_SSP_NONE", {"BR2_SSP_NONE": "y", "BR2_SSP_STRONG": None}, False, "swadm"),
    ("swadm-fixed, default stack protection",
     {"BR2_SSP_NONE": None, "BR2_SSP_STRONG": "y",
      "BR2_PACKAGE_SWADM_IMAGE_FIXED": "y", "BR2_PACKAGE_SWADM_IMAGE_SWADM": None}, True, "swadm-fixed"),
]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True, help="this source tree")
    ap.add_argument("--work", required=True, help="a folder for Buildroot's trees")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--toolchain", help="a built uClibc-ng toolchain (default: cmake/mips-toolchain.sh "
                                        "builds one in build/toolchains/mips-uclibc)")
    args = ap.parse_args()
    args.source = os.path.abspath(args.source)
    args.work = os.path.abspath(args.work)
    return args


def refusal(source, work):
    """The first thing that keeps the check from starting, as (title,
    problems), or None."""
    problem = source_problem(source)
    if problem:
        return "Buildroot's source", [problem]
    problem = work_problem(work)
    if problem:
        return "--work", [problem]
    missing = [tool for tool in ("unshare", EMULATOR, READELF, "make", "rsync", "dpkg-source", "autoreconf")
               if not shutil.which(tool)]
    if missing:
        return "Buildroot's host tools", [f"{tool} is missing (see scripts/packages)" for tool in missing]
    return None


def prepare(br):
    """Everything the builds need; whether it is all there."""
    open(br.log, "w").close()
    return (results.attempt("Buildroot's tree", br.unpack)
            and results.attempt("check-package on packaging/buildroot", br.check_package)
            and results.attempt("uClibc-ng toolchain", br.toolchain_ready)
            and results.attempt("host tools' Debian sources", br.host_sources))


def build_and_check(br, what, symbols, fresh_target, image):
    """One of BUILDS and the checks of what it made: the image's size,
    whether it links the stack guard and whether the compiler guards, or
    None when the build failed."""
    def step():
        if fresh_target is None:
            br.configure()
        else:
            br.set(**symbols)
            br.rebuild(fresh_target)
        return br.build(("first build" if fresh_target is None else "rebuild") + f" ({what})")

    if not results.attempt(f"Buildroot: {what}", step):
        return None
    if fresh_target is None:
        results.attempt("offline host tools", br.built_tools)
    results.attempt(f"target/ of {what}", check_target, br, image)
    results.attempt(f"end-to-end table under qemu-user, {what}", check_table, br, image)
    return (os.path.getsize(os.path.join(br.out, "target", "usr", "sbin", image)),
            guard_linked(br, image), wrapper_guards(br))


def ssp_cost(sizes):
    (strong, strong_guard, strong_on), (none, none_guard, none_on) = (sizes[b[0]] for b in BUILDS[:2])
    if (strong_on, none_on) != (True, False):
        raise results.Failure(f"Buildroot's compiler guarded a local array: {strong_on} in the default "
                      f"build, {none_on} with BR2_SSP_NONE; expected True, False")
    figures = (f"swadm {strong} bytes with -fstack-protector-strong (__stack_chk_fail "
               f"{'linked' if strong_guard else 'not linked'}), {none} bytes with BR2_SSP_NONE "
               f"(__stack_chk_fail {'linked' if none_guard else 'not linked'}), "
               f"difference {strong - none} bytes")
    if strong - none > SSP_BUDGET:
        raise results.Failure(f"{figures}: more than {SSP_BUDGET}")
    return figures


def main():
    args = parse_args()
    source = os.environ.get("SWADM_BUILDROOT_SOURCE", "")
    refused = refusal(source, args.work)
    if refused:
        results.check(*refused)
        return results.close()
    br = Buildroot(args, os.path.abspath(source))
    if not prepare(br):
        return results.close()
    sizes = {}
    for what, symbols, fresh_target, image in BUILDS:
        made = build_and_check(br, what, symbols, fresh_target, image)
        if made is None:
            return results.close()
        sizes[what] = made
    results.attempt("stack protection costs at most 2 KB", ssp_cost, sizes)
    results.attempt("the release route: a copy of the package with scripts/release's line", br.release_route)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
