#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The build as a firmware build system or a distribution drives it.

Each check configures fresh build trees of this source tree (or of the small
parent project in parent/) the way a packager does, builds them, installs
them with DESTDIR and compares what lands there with the table of installed
files in the README's "Installing" section. The cross checks use a "vendor"
toolchain: a directory of differently prefixed links to Debian's
mips-linux-gnu tools, whose strip logs each run so that an install --strip
shows which strip it used.

    packaging.py --source DIR --work DIR CHECK
"""

import argparse
import hashlib
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

from lab import package_files, paths, results
from lab.results import Failure
from lab.skip import skip
import toolchain_scripts

VENDOR = "mipsbe-vendor-linux-gnu-"
DEBIAN = "mips-linux-gnu-"
DEBIAN_SYSROOT = "/usr/mips-linux-gnu"
IMAGES = ("swadm", "swadm-fixed")



def run(cmd, *, env=None, ok=True, cwd=None):
    """Runs cmd; returns (status, stdout+stderr). With ok, a failure is one."""
    full_env = dict(os.environ)
    full_env.pop("DESTDIR", None)
    full_env.update(env or {})
    proc = subprocess.run(cmd, cwd=cwd, env=full_env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if ok and proc.returncode != 0:
        raise Failure(f"{' '.join(cmd)} exited {proc.returncode}:\n{proc.stdout}")
    return proc.returncode, proc.stdout


# The README's table of installed files: | `path` | mode | `component`, … | what |
def documented_tree(source):
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Installing.*?$(.*?)(?=^## )", text, re.M | re.S)
    if not section:
        raise Failure("README.md has no '## Installing' section")
    lines = [l.strip() for l in section.group(1).splitlines() if l.strip().startswith("|")]
    if not lines or not re.fullmatch(r"\|\s*Path\s*\|\s*Mode\s*\|\s*Component\s*\|\s*What\s*\|", lines[0]):
        raise Failure("README.md's Installing section has no table | Path | Mode | Component | What |")
    rows = {}
    for line in lines[2:]:
        m = re.fullmatch(r"\|\s*`([^`]+)`\s*\|\s*(0[0-7]{3}|link to `[^`/]+`)\s*\|([^|]+)\|[^|]*\|", line)
        components = set(re.findall(r"`([^`]+)`", m.group(3))) if m else set()
        if not m or not components or not components <= set(IMAGES) or m.group(1) in rows:
            raise Failure(f"README.md, Installing: not a row of `path` | mode or link to `target` | "
                          f"`component`, ... | what (components {', '.join(IMAGES)}; each path once): {line}")
        mode = m.group(2)
        rows[m.group(1)] = (("link", mode[len("link to `"):-1]) if mode.startswith("link") else int(mode, 8),
                            components)
    if not rows:
        raise Failure("README.md's Installing table lists no files")
    return rows


def expected(rows, components):
    return {path: mode for path, (mode, comps) in rows.items() if comps & set(components)}


def installed_tree(destdir):
    """Every file under destdir with its mode (type bits too where it is not
    a regular file; ("link", target) for a symbolic link), and every
    directory that holds no file."""
    found = {}
    for top, dirs, files in os.walk(destdir):
        if not dirs and not files and top != destdir:
            found[os.path.relpath(top, destdir) + "/"] = "empty directory"
        for name in files:
            path = os.path.join(top, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[os.path.relpath(path, destdir)] = ("link", os.readlink(path))
            else:
                found[os.path.relpath(path, destdir)] = stat.S_IMODE(mode) if stat.S_ISREG(mode) else mode
    return found


def describe(mode):
    if isinstance(mode, str):
        return mode
    if isinstance(mode, tuple):
        return "a link to " + mode[1]
    return oct(mode)


def compare_tree(destdir, prefix, want, what):
    got = installed_tree(destdir)
    want = {os.path.join(prefix.lstrip("/"), p): m for p, m in want.items()}
    if got != want:
        lines = [f"{what}: the installed tree is not the documented one"]
        for p in sorted(set(got) | set(want)):
            if got.get(p) != want.get(p):
                g = "absent" if p not in got else describe(got[p])
                w = "absent" if p not in want else describe(want[p])
                lines.append(f"  {p}: installed {g}, documented {w}")
        raise Failure("\n".join(lines))


def elf_files(tree):
    """Every ELF file of a build tree outside CMake's own scratch folders."""
    found = set()
    for top, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        for name in files:
            full = os.path.join(top, name)
            with open(full, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.add(os.path.relpath(full, tree))
    return found


def check_image(readelf, path, *, stripped):
    _, headers = run([readelf, "-h", "-l", "-S", "-W", path])
    faults = []
    for needle, why in (("ELF32", "not ELF32"), ("big endian", "not big-endian"),
                        ("MIPS", "not MIPS")):
        if needle not in headers:
            faults.append(why)
    if "INTERP" in headers:
        faults.append("has a program interpreter")
    if stripped and ".symtab" in headers:
        faults.append("not stripped (.symtab remains)")
    if faults:
        raise Failure(f"{path}: {', '.join(faults)}")


def make_vendor_toolchain(work):
    """Debian's MIPS tools under another prefix; strip logs each of its runs."""
    if not shutil.which(DEBIAN + "gcc"):
        skip(f"{DEBIAN}gcc is missing (Debian package g++-mips-linux-gnu)")
    bindir = os.path.join(work, "vendor", "bin")
    os.makedirs(bindir)
    log = os.path.join(work, "vendor", "strip.log")
    for tool in ("gcc", "g++", "cpp", "ar", "ranlib", "nm", "objcopy", "objdump",
                 "readelf", "addr2line", "ld", "as", "strip"):
        real = shutil.which(DEBIAN + tool)
        if not real:
            raise Failure(f"{DEBIAN}{tool} is missing beside {DEBIAN}gcc")
        link = os.path.join(bindir, VENDOR + tool)
        if tool == "strip":
            with open(link, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\nfor a; do :; done\necho "$a" >>{shlex.quote(log)}\n'
                        f'exec {shlex.quote(real)} "$@"\n')
            os.chmod(link, 0o755)
        else:
            os.symlink(real, link)
    return os.path.join(bindir, VENDOR), log


def compilers_of(tree):
    """The compilers that CMake settled on for a build tree, by language."""
    found = {}
    for top, _, files in os.walk(os.path.join(tree, "CMakeFiles")):
        for name in files:
            m = re.fullmatch(r"CMake(C|CXX)Compiler\.cmake", name)
            if m:
                with open(os.path.join(top, name), encoding="utf-8") as f:
                    c = re.search(r'^set\(CMAKE_\w+_COMPILER "([^"]*)"\)', f.read(), re.M)
                found[m.group(1)] = c.group(1) if c else None
    return found


def configure(source, tree, *args, ok=True):
    return run(["cmake", "-S", source, "-B", tree, *args], ok=ok)


def build(tree, *targets):
    cmd = ["cmake", "--build", tree, "-j", "2"]
    if targets:
        cmd += ["--target", *targets]
    run(cmd)


def install(tree, destdir, *args):
    status, out = run(["cmake", "--install", tree, *args], env={"DESTDIR": destdir})
    if re.search(r"error|warning", out, re.I):
        raise Failure(f"cmake --install {' '.join(args)} reported a problem:\n{out}")


def build_targets(tree):
    _, out = run(["cmake", "--build", tree, "--target", "help"])
    # Makefiles also list each source's .o, .i and .s as targets.
    return {m.group(1) for m in re.finditer(r"^\.\.\. ([^ \n]+)", out, re.M)
            if not re.search(r"\.(o|i|s)$", m.group(1))}


# What a build with the tests off may hold besides CMake's own targets.
STANDARD_TARGETS = {"all", "clean", "depend", "edit_cache", "rebuild_cache", "install",
                    "install/local", "install/strip", "list_install_components"}
SHIPPED_TARGETS = {"swadm", "swadm-fixed", "swadm_core", "swadm_main"}
# Cache entries that only the test equipment brings in.
EQUIPMENT_CACHE = re.compile(r"^(SECCOMP|GTest|gtest|GTEST|Python3|SWADM_KERNEL|SWADM_QEMU|SWADM_GTEST)",
                             re.M)


def check_tests_off(tree, images, what):
    extra = build_targets(tree) - STANDARD_TARGETS - SHIPPED_TARGETS
    if extra:
        raise Failure(f"{what}: targets beyond the images: {sorted(extra)}")
    elves = elf_files(tree)
    if elves != set(images):
        raise Failure(f"{what}: built {sorted(elves)}, expected only {sorted(images)}")
    # A C link of the C++ objects: nothing of a C++ runtime may come along,
    # since a firmware toolchain may have none.
    for image in images:
        with open(os.path.join(tree, "CMakeFiles", image + ".dir", "link.txt"), encoding="utf-8") as f:
            runtime = sorted(set(re.findall(r"(?<!\S)-l(?:stdc\+\+|supc\+\+|m)(?!\S)", f.read())))
        if runtime:
            raise Failure(f"{what}: {image} links {runtime}")
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
        found = sorted(set(m.group(1) for m in EQUIPMENT_CACHE.finditer(f.read())))
    if found:
        raise Failure(f"{what}: the configure looked for test equipment: {found}")


# Catches: a packager's build with the tests off that still configures or
# builds test equipment or an image that does not install, a link that
# brings in the C++ runtime, an install tree that differs from the README's
# (a missing or extra file, a wrong mode, a component that installs the other
# image), unstripped images or a strip that is not the toolchain's own.
def check_firmware_build(args):
    rows = documented_tree(args.source)
    for switch in ("-DBUILD_TESTING=OFF", "-DSWADM_TESTS=OFF"):
        with tempfile.TemporaryDirectory(dir=args.work) as work:
            prefix, log = make_vendor_toolchain(work)
            readelf = prefix + "readelf"
            what = f"firmware build ({switch})"
            common = ["--toolchain", os.path.join(args.source, "cmake", "mips-linux-gnu.cmake"),
                      f"-DSWADM_CROSS_PREFIX={prefix}", f"-DSWADM_SYSROOT={DEBIAN_SYSROOT}",
                      "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DCMAKE_INSTALL_PREFIX=/usr", switch]

            # The packager's plain recipe: one image built, one installed.
            # configure options, images built and installed by a plain install
            plain = [([], ["swadm"]),
                     (["-DSWADM_FIXED_IMAGE=OFF"], ["swadm"]),
                     (["-DSWADM_INSTALL_IMAGES=swadm-fixed"], ["swadm-fixed"])]
            for options, images in plain:
                tree = os.path.join(work, "plain" + "".join(options))
                configure(args.source, tree, *common, *options)
                build(tree)
                check_tests_off(tree, images, f"{what} {' '.join(options)}")
                destdir = os.path.join(work, "root-plain" + "".join(options))
                install(tree, destdir, "--strip")
                compare_tree(destdir, "/usr", expected(rows, images), f"{what} {' '.join(options)}")

            tree = os.path.join(work, "build")
            configure(args.source, tree, *common, "-DSWADM_INSTALL_IMAGES=swadm;swadm-fixed")
            build(tree)
            check_tests_off(tree, IMAGES, what)
            for image in IMAGES:
                check_image(readelf, os.path.join(tree, image), stripped=False)

            cases = [("all", [], IMAGES)] + [(c, ["--component", c], (c,)) for c in IMAGES]
            for name, extra, components in cases:
                destdir = os.path.join(work, "root-" + name)
                open(log, "w").close()
                install(tree, destdir, "--strip", *extra)
                compare_tree(destdir, "/usr", expected(rows, components), f"{what}, install {name}")
                for image in components:
                    check_image(readelf, os.path.join(destdir, "usr/sbin", image), stripped=True)
                with open(log, encoding="utf-8") as f:
                    stripped = sorted(os.path.basename(p) for p in f.read().splitlines())
                if stripped != sorted(components):
                    raise Failure(f"{what}, install {name}: the toolchain's strip ran on "
                                  f"{stripped}, expected {sorted(components)}")

            # The option that chooses what a plain install puts on the target.
            for chosen in (["swadm"], ["swadm-fixed"]):
                configure(args.source, tree, "-DSWADM_INSTALL_IMAGES=" + ";".join(chosen))
                destdir = os.path.join(work, "root-only-" + chosen[0])
                install(tree, destdir, "--strip")
                compare_tree(destdir, "/usr", expected(rows, chosen),
                             f"{what}, SWADM_INSTALL_IMAGES={chosen[0]}")
            refused = [("-DSWADM_INSTALL_IMAGES=swadm;swadmx", "'swadmx' is not an image"),
                       ("-DSWADM_INSTALL_IMAGES=", "names no image")]
            for option, message in refused:
                status, out = configure(args.source, tree, option, ok=False)
                if status == 0 or message not in out:
                    raise Failure(f"{what}: {option} was not refused with {message!r}:\n{out}")
            status, out = configure(args.source, os.path.join(work, "no-fixed"), *common,
                                    "-DSWADM_FIXED_IMAGE=OFF", "-DSWADM_INSTALL_IMAGES=swadm-fixed",
                                    ok=False)
            if status == 0 or "'swadm-fixed' is not an image of this build (swadm)" not in out:
                raise Failure(f"{what}: swadm-fixed installed without being built:\n{out}")


# Catches: the mips preset that cannot take a toolchain with another prefix
# and a sysroot through its two cache variables (a compiler check that needs
# a shared libc, binutils taken from elsewhere).
def check_mips_preset_vendor(args):
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        prefix, _ = make_vendor_toolchain(work)
        tree = os.path.join(work, "build")
        run(["cmake", "--preset", "mips", "-S", args.source, "-B", tree,
             f"-DSWADM_CROSS_PREFIX={prefix}", f"-DSWADM_SYSROOT={DEBIAN_SYSROOT}"], cwd=args.source)
        compilers = compilers_of(tree)
        if compilers != {"C": prefix + "gcc", "CXX": prefix + "g++"}:
            raise Failure(f"the mips preset did not take the vendor's compilers: {compilers}")
        build(tree, *IMAGES)
        for image in IMAGES:
            check_image(prefix + "readelf", os.path.join(tree, image), stripped=False)
        with open(os.path.join(tree, "cmake_install.cmake"), encoding="utf-8") as f:
            script = f.read()
        strips = set(re.findall(r'execute_process\(COMMAND "([^"]*strip)"', script))
        if strips != {prefix + "strip"}:
            raise Failure(f"install --strip would run {sorted(strips)}, not {prefix}strip")

        # The compiler of a build tree cannot change under it: a new prefix stops.
        status, out = configure(args.source, tree, f"-DSWADM_CROSS_PREFIX={DEBIAN}", ok=False)
        if status == 0 or "SWADM_CROSS_PREFIX changed from" not in out:
            raise Failure(f"a changed prefix on an existing tree was not refused:\n{out}")


# Catches: a linker other than GNU ld that fails with an unclear message when
# swadm-fixed is asked for, or that stops a build of swadm alone (the
# default); and compilers given with the toolchain file that are silently
# replaced.
def check_non_gnu_linker(args):
    for tool in ("clang", "clang++", "ld.lld", DEBIAN + "gcc"):
        if not shutil.which(tool):
            skip(f"{tool} is missing (Debian packages clang, lld, g++-mips-linux-gnu)")
    toolchain = os.path.join(args.source, "cmake", "mips-linux-gnu.cmake")
    common = ["--toolchain", toolchain, "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++",
              "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld", "-DCMAKE_BUILD_TYPE=MinSizeRel",
              "-DSWADM_TESTS=OFF"]
    rows = documented_tree(args.source)
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        tree = os.path.join(work, "with-fixed")
        status, out = configure(args.source, tree, *common, "-DSWADM_INSTALL_IMAGES=swadm-fixed", ok=False)
        if status == 0 or "swadm-fixed needs GNU ld" not in out or "LLD" not in out \
                or "-DSWADM_FIXED_IMAGE=OFF" not in out:
            raise Failure(f"lld did not get the one-line reason:\n{out}")

        # Only the images that install are linked, so swadm alone needs no GNU ld.
        tree = os.path.join(work, "first-only")
        configure(args.source, tree, *common, "-DCMAKE_INSTALL_PREFIX=/usr")
        compilers = compilers_of(tree)
        if compilers != {"C": shutil.which("clang"), "CXX": shutil.which("clang++")}:
            raise Failure(f"compilers given with the toolchain file were not used: {compilers}")
        build(tree)
        check_tests_off(tree, ["swadm"], "clang and lld, swadm alone")
        check_image(DEBIAN + "readelf", os.path.join(tree, "swadm"), stripped=False)
        destdir = os.path.join(work, "root")
        install(tree, destdir, "--strip")
        compare_tree(destdir, "/usr", expected(rows, ["swadm"]), "clang and lld, swadm alone")
        check_image(DEBIAN + "readelf", os.path.join(destdir, "usr/sbin/swadm"), stripped=True)


# Catches: swadm added with add_subdirectory next to a parent's own
# GoogleTest failing to configure (a second googletest binary directory,
# duplicate targets), paths taken from the parent's tree, tests switched on
# by the parent's BUILD_TESTING, and an install tree that differs.
def check_parent_project(args):
    rows = documented_tree(args.source)
    gtest = "/usr/src/googletest"
    if not os.path.exists(os.path.join(gtest, "CMakeLists.txt")):
        skip(f"no GoogleTest sources in {gtest} (Debian package googletest)")
    parent = os.path.join(os.path.dirname(os.path.abspath(__file__)), "parent")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        tree = os.path.join(work, "parent")
        configure(parent, tree, f"-DSWADM_SOURCE={args.source}", f"-DGTEST_SOURCE={gtest}",
                  "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_BUILD_TYPE=MinSizeRel")
        build(tree)
        elves = elf_files(tree)
        want = {"parent_test", "swadm/swadm"}
        if elves != want:
            raise Failure(f"parent build: built {sorted(elves)}, expected {sorted(want)}")
        run(["ctest", "--test-dir", tree, "--output-on-failure"])
        _, listing = run(["ctest", "--test-dir", tree, "-N"])
        if "Total Tests: 1" not in listing:
            raise Failure(f"parent build: swadm registered tests in its parent:\n{listing}")
        destdir = os.path.join(work, "root")
        install(tree, destdir, "--strip")
        compare_tree(destdir, "/usr", expected(rows, ["swadm"]), "parent project install")

        # With swadm's own tests asked for, its GoogleTest is the parent's.
        tree = os.path.join(work, "parent-with-tests")
        configure(parent, tree, f"-DSWADM_SOURCE={args.source}", f"-DGTEST_SOURCE={gtest}",
                  "-DSWADM_TESTS=ON", "-DCMAKE_BUILD_TYPE=MinSizeRel")
        build(tree, "swadm_unit")


# Catches: scripts/install-packages doing work on --help, taking an unknown or
# incomplete option, installing without saying so first, passing the package
# names wrong, or updating the machine's lists with nothing to install.
# apt-get, dpkg-query and id are stand-ins that log their arguments.
def check_install_packages(args):
    script = os.path.join(args.source, "scripts", "install-packages")
    cases = [
        # arguments, user id, status, stderr must hold, apt-get runs
        (["--help"], 0, 0, None, []),
        (["-h"], 0, 0, None, []),
        (["--bogus"], 0, 2, "unknown option '--bogus'", []),
        (["--list"], 0, 2, "--list needs a file", []),
        (["--list", "/nonexistent/list"], 0, 2, "cannot read the package list", []),
        (["present"], 0, 0, None, []),
        (["present", "absent1", "absent2"], 0, 0, "== installing: absent1 absent2",
         ["update -q", "install -y -q absent1 absent2"]),
        (["present", "absent1"], 1000, 1, "(install them as root): absent1", []),
    ]
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        log = os.path.join(work, "calls")
        stubs = {
            "apt-get": 'echo "apt-get $*" >>LOG; echo "apt-get ran: $1" >&2',
            "dpkg-query": 'echo "dpkg-query $*" >>LOG; '
                          'for a; do :; done; [ "$a" = present ] && echo "install ok installed"; :',
            "id": 'echo "${STUB_UID:-0}"',
        }
        for name, body in stubs.items():
            path = os.path.join(bindir, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n" + body.replace("LOG", shlex.quote(log)) + "\n")
            os.chmod(path, 0o755)
        env = {"PATH": bindir + os.pathsep + os.environ["PATH"]}
        for argv, uid, status, message, apt_calls in cases:
            open(log, "w").close()
            proc = subprocess.run([script, *argv], env={**os.environ, **env, "STUB_UID": str(uid)},
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            with open(log, encoding="utf-8") as f:
                calls = f.read().splitlines()
            where = f"scripts/install-packages {' '.join(argv)}"
            if proc.returncode != status:
                raise Failure(f"{where}: status {proc.returncode}, expected {status}\n{proc.stderr}")
            if argv and argv[0] in ("--help", "-h"):
                if not proc.stdout.startswith("usage: ") or calls:
                    raise Failure(f"{where}: printed {proc.stdout!r} and ran {calls}")
            if status == 2 and (calls or len(proc.stderr.splitlines()) != 1):
                raise Failure(f"{where}: not one line and nothing done: {proc.stderr!r}, ran {calls}")
            if message and message not in proc.stderr:
                raise Failure(f"{where}: stderr lacks {message!r}:\n{proc.stderr}")
            apt = [c.split(" ", 1)[1] for c in calls if c.startswith("apt-get ")]
            if apt != apt_calls:
                raise Failure(f"{where}: apt-get ran {apt}, expected {apt_calls}")
            if apt_calls and proc.stderr.find(message) > proc.stderr.find("apt-get ran: install"):
                raise Failure(f"{where}: no progress line before the install:\n{proc.stderr}")


# Catches: a release tarball whose bytes depend on the clone it was made in
# (file times, order, owners, gzip's time stamp) or on the commit checked
# out (one name, two contents: a copy in a download directory then fails
# its hash), one made without its version's tag, one that misses a
# committed file or carries an uncommitted one, whose mode ignores the
# umask (as tar and git archive honour it), or that does not build as a
# packager builds it.
def check_release(args):
    if run(["git", "-C", args.source, "rev-parse", "--git-dir"], ok=False)[0] != 0:
        skip(f"{args.source} is not a git checkout")
    git_env = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
               "GIT_COMMITTER_EMAIL": "t@t"}
    with tempfile.TemporaryDirectory(dir=args.work) as work:

        def release(clone, out, umask=0o022, ok=True):
            os.makedirs(out)
            return run(["sh", "-c", f'umask {umask:03o} && exec "$0" "$@"',
                        os.path.join(clone, "scripts", "release"), out], ok=ok)

        tarballs = []
        for n in range(2):
            clone = os.path.join(work, f"clone{n}")
            run(["git", "clone", "-q", "--no-hardlinks", args.source, clone])
            tag = "v" + package_files.versions(clone)["CMakeLists.txt"]
            if n == 0:
                untagged = os.path.join(work, "untagged")
                run(["git", "-C", clone, "tag", "-d", tag], ok=False)
                status, said = release(clone, untagged, ok=False)
                if status != 1 or f"no tag {tag}" not in said or len(said.splitlines()) != 1 \
                        or os.listdir(untagged):
                    raise Failure(f"scripts/release without the tag {tag}: status {status}, wrote "
                                  f"{os.listdir(untagged)}, said {said!r}")
            run(["git", "-C", clone, "tag", "-f", tag])
            if n == 1:
                # Another checkout time and umask, a stray file.
                os.utime(os.path.join(clone, "README.md"), (0, 0))
                with open(os.path.join(clone, "stray.txt"), "w", encoding="utf-8") as f:
                    f.write("not committed\n")
            out = os.path.join(work, f"out{n}")
            umask = (0o022, 0o027)[n]
            _, line = release(clone, out, umask)
            names = os.listdir(out)
            if len(names) != 1 or not re.fullmatch(r"swadm-[0-9.]+\.tar\.gz", names[0]):
                raise Failure(f"scripts/release wrote {names}, not one swadm-VERSION.tar.gz")
            tarballs.append(os.path.join(out, names[0]))
            mode = stat.S_IMODE(os.stat(tarballs[-1]).st_mode)
            if mode != 0o666 & ~umask:
                raise Failure(f"under umask {umask:03o} scripts/release wrote a tarball of mode "
                              f"{mode:04o}, not {0o666 & ~umask:04o}")
            if line.split() != ["sha256", sha256(tarballs[-1]), names[0]]:
                raise Failure(f"scripts/release printed {line!r}, not its hash file line")
        with open(tarballs[0], "rb") as a, open(tarballs[1], "rb") as b:
            if a.read() != b.read():
                raise Failure("two clones of one commit gave different tarballs")
        # A commit after the tag: the release is still the tag's.
        clone = os.path.join(work, "clone0")
        with open(os.path.join(clone, "README.md"), "a", encoding="utf-8") as f:
            f.write("after the release\n")
        run(["git", "-C", clone, "commit", "-q", "-am", "after the release"], env=git_env)
        release(clone, os.path.join(work, "later"))
        (later,) = os.listdir(os.path.join(work, "later"))
        if sha256(os.path.join(work, "later", later)) != sha256(tarballs[0]):
            raise Failure(f"a commit after the tag gave another {later}")
        prefix = os.path.basename(tarballs[0])[:-len(".tar.gz")]
        _, listing = run(["tar", "-tzf", tarballs[0]])
        _, committed = run(["git", "-C", os.path.join(work, "clone1"), "ls-files"])
        got = sorted(p[len(prefix) + 1:] for p in listing.split() if not p.endswith("/"))
        if got != sorted(committed.split()):
            raise Failure(f"the tarball's files are not the committed ones: "
                          f"extra {sorted(set(got) - set(committed.split()))}, "
                          f"missing {sorted(set(committed.split()) - set(got))}")
        # Catches a release moved into a directory found at its name, and a
        # hash line printed (an empty hash, status 0) for a tarball that was
        # not written: DIR a sticky folder where another user made that
        # directory, and a folder of root's where it was left.
        name = os.path.basename(tarballs[0])
        sticky = os.path.join(work, "sticky")
        taken = os.path.join(work, "taken")
        for out, mode in ((sticky, 0o1777), (taken, 0o755)):
            os.mkdir(out)
            os.chmod(out, mode)
            os.mkdir(os.path.join(out, name))
            os.chown(os.path.join(out, name), toolchain_scripts.NOBODY, toolchain_scripts.NOBODY)
        for out, says in ((sticky, "is a sticky folder other users may write"), (taken, "cannot write")):
            before = toolchain_scripts.snapshot(out)
            proc = subprocess.run([os.path.join(work, "clone0", "scripts", "release"), out],
                                  capture_output=True, text=True)
            if (proc.returncode, proc.stdout) != (1, "") or len(proc.stderr.splitlines()) != 1 \
                    or says not in proc.stderr or toolchain_scripts.snapshot(out) != before:
                raise Failure(f"scripts/release {out} with a directory {name} there: status "
                              f"{proc.returncode}, printed {proc.stdout!r}, expected one line with "
                              f"{says!r}:\n{proc.stderr}\nleft {toolchain_scripts.snapshot(out)}")
        run(["tar", "-xzf", tarballs[0], "-C", work])
        tree = os.path.join(work, "build")
        configure(os.path.join(work, prefix), tree, "-DSWADM_TESTS=OFF")
        build(tree)
        check_tests_off(tree, ["swadm"], "build from the release tarball")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


CHECKS = {
    "firmware-build": check_firmware_build,
    "mips-preset-vendor": check_mips_preset_vendor,
    "non-gnu-linker": check_non_gnu_linker,
    "parent-project": check_parent_project,
    "install-packages": check_install_packages,
    "release": check_release,
    **toolchain_scripts.CHECKS,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a folder for the scratch build trees")
    parser.add_argument("check", choices=sorted(CHECKS))
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    try:
        # The checks make their trees in folders of their own (mkdtemp) here.
        args.work = paths.safe_dir(args.work, make=True)
        CHECKS[args.check](args)
        problems = []
    except paths.Refused as refused:
        problems = [f"--work: {refused}"]
    except Failure as failure:
        problems = [str(failure)]
    results.check(args.check, problems)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
