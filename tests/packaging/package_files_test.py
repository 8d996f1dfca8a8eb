#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""What CI can check of the delivery files without Buildroot: the tree's
packaging/buildroot and versions pass lab.package_files, and each
broken copy (one edit of a copy of the tree's own files) is refused with
a line that names its file.

    package_files_test.py --source DIR

Prints one line per check and ends with "N passed, N failed".
"""
import argparse
import os
import shutil
import sys
import tempfile

from lab import package_files, results

BR = "packaging/buildroot"
PKG = BR + "/package/swadm"

# (title, file, text in it, its replacement, what the refusal says)
BROKEN = [
    # Catches a tree Buildroot would not load (its name is an identifier).
    ("external.desc with a bad name", BR + "/external.desc", "name: SWADM", "name: SW-ADM",
     "external.desc: no 'name:'"),
    # Catches a misspelt key that Buildroot would ignore.
    ("external.desc with an unknown key", BR + "/external.desc", "desc:", "descr:",
     "external.desc:2: not a"),
    # Catches the .mk included through another tree's path variable.
    ("external.mk through another tree", BR + "/external.mk", "BR2_EXTERNAL_SWADM_PATH",
     "BR2_EXTERNAL_OTHER_PATH", "external.mk: does not include"),
    # Catches a source line that names no file (menuconfig fails to load).
    ("Config.in sourcing a missing file", BR + "/Config.in", "package/swadm/Config.in",
     "package/swad/Config.in", "Config.in:1: source names no file"),
    # Catches a choice option the .mk tests but Config.in no longer defines.
    ("a symbol the .mk uses, renamed in Config.in", PKG + "/Config.in",
     "config BR2_PACKAGE_SWADM_IMAGE_FIXED", "config BR2_PACKAGE_SWADM_IMAGE_FIX",
     "BR2_PACKAGE_SWADM_IMAGE_FIXED is used"),
    # Catches a symbol defined twice.
    ("a symbol defined twice", PKG + "/Config.in", "config BR2_PACKAGE_SWADM_IMAGE_FIXED",
     "config BR2_PACKAGE_SWADM_IMAGE_SWADM", "defined twice"),
    # Catches a symbol outside the package's namespace.
    ("a symbol not the package's", PKG + "/Config.in", "config BR2_PACKAGE_SWADM_IMAGE_FIXED",
     "config BR2_SWADM_IMAGE_FIXED", "is not a symbol of the package"),
    # Catches an option without a type (Kconfig ignores it).
    ("a config without its type", PKG + "/Config.in", '\tbool "swadm-fixed"\n', "", "no type"),
    # Catches an unbalanced block.
    ("choice not closed", PKG + "/Config.in", "endchoice\n", "", "endif without its if"),
    # Catches a help keyword without its text.
    ("help without text", PKG + "/Config.in",
     "\t  /usr/sbin/swadm: static, not position-independent.\n", "", "a help with no text"),
    # Catches a Kconfig line Buildroot's parser does not take.
    ("a misspelt Kconfig keyword", PKG + "/Config.in", "\tdepends on BR2_INSTALL_LIBSTDCPP",
     "\tdepend on BR2_INSTALL_LIBSTDCPP", "not a Kconfig line Buildroot takes"),
    # Catches a misspelt infrastructure variable (Buildroot ignores it and
    # the tests stay on).
    ("a .mk variable the infrastructure does not know", PKG + "/swadm.mk", "SWADM_CONF_OPTS =",
     "SWADM_CONF_OPT =", "SWADM_CONF_OPT is no variable"),
    # Catches a variable of another package's prefix.
    ("a .mk variable of another prefix", PKG + "/swadm.mk", "SWADM_LICENSE_FILES =",
     "SWAD_LICENSE_FILES =", "SWAD_LICENSE_FILES is no variable"),
    # Catches a package without its infrastructure call.
    ("no $(eval $(cmake-package))", PKG + "/swadm.mk", "$(eval $(cmake-package))",
     "$(eval $(generic-package))", "not an assignment, condition or $(eval"),
    # Catches a version that is not x.y.z.
    ("a .mk version that is not x.y.z", PKG + "/swadm.mk", "SWADM_VERSION = 1.0.0",
     "SWADM_VERSION = 1.0", "swadm.mk: SWADM_VERSION is not one x.y.z"),
    # Catches a condition on a symbol Config.in does not define.
    ("a .mk condition on an undefined symbol", PKG + "/swadm.mk", "$(BR2_PACKAGE_SWADM_IMAGE_FIXED)",
     "$(BR2_PACKAGE_SWADM_FIXED)", "BR2_PACKAGE_SWADM_FIXED is used (Config.in or swadm.mk) but not defined"),
    # Catches a hash line with one space (Buildroot's check-package refuses it).
    ("a hash line with one space", PKG + "/swadm.hash", "sha256  ", "sha256 ", "swadm.hash:4: not 'sha256"),
    # Catches a hash that is not 64 hex digits.
    ("a short hash", PKG + "/swadm.hash", "2b7  LICENSE", "2b  LICENSE", "swadm.hash:4: not 'sha256  <64 hex>"),
    # Catches a licence whose text changed without its hash.
    ("a licence file that differs from its hash", "LICENSE", "version 2 only", "version 2 or later",
     "swadm.hash:4: LICENSE has sha256"),
    # Catches a licence file the hash file does not cover.
    ("no hash line for a licence file", PKG + "/swadm.mk", "SWADM_LICENSE_FILES = LICENSE",
     "SWADM_LICENSE_FILES = LICENSE CMakeLists.txt", "swadm.hash: no line for the licence file"),
    # Catches the tree built from a download again, which a checkout
    # cannot give (no release tarball, no hash for it).
    ("a site method other than local", PKG + "/swadm.mk", "SWADM_SITE_METHOD = local\n", "",
     "SWADM_SITE_METHOD is None, not local"),
    # Catches a site that is not the checkout holding the tree.
    ("a site one folder short of the root", PKG + "/swadm.mk", "$(BR2_EXTERNAL_SWADM_PATH)/../..",
     "$(BR2_EXTERNAL_SWADM_PATH)/..", "is not the checkout's root"),
    # Catches the checkout's build/ (its toolchains, its build trees) copied
    # into every Buildroot build.
    ("the build trees copied with the source", PKG + "/swadm.mk", " --exclude=/build", " --exclude=build/",
     "does not hold --exclude=/build"),
    # Catches a release's line kept where nothing is downloaded (it goes
    # stale with the next commit).
    ("a release tarball in the hash file", PKG + "/swadm.hash", "  LICENSE\n",
     "  LICENSE\nsha256  " + "0" * 64 + "  swadm-1.0.0.tar.gz\n", "swadm.hash:5: a release tarball's line"),
    # Catches the deprecated SPDX spelling beside the current one.
    ("a licence in the deprecated spelling", PKG + "/swadm.mk", "GPL-2.0-only WITH", "GPL-2.0 WITH",
     "spells 'GPL-2.0' as SPDX no longer does"),
    # Catches the three versions apart, each way.
    ("swadm.mk another version", PKG + "/swadm.mk", "SWADM_VERSION = 1.0.0", "SWADM_VERSION = 1.0.1",
     "version differs"),
    ("CMakeLists.txt another version", "CMakeLists.txt", "VERSION 1.0.0", "VERSION 1.1.0",
     "version differs"),
    ("debian/changelog another version", "debian/changelog", "swadm (1.0.0)", "swadm (2.0.0)",
     "version differs"),
    # Catches a Debian revision on a native package (dpkg-source refuses it).
    ("a Debian revision in a native package", "debian/changelog", "swadm (1.0.0)", "swadm (1.0.0-1)",
     "changelog:1: a Debian revision")
]


def edited_copy(source, work, path, old, new):
    """A tree of the files the reader reads, with one edit."""
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(os.path.join(source, BR), os.path.join(tree, BR))
    for name in ("CMakeLists.txt", "LICENSE", "debian/changelog", "debian/source/format"):
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        shutil.copy(os.path.join(source, name), os.path.join(tree, name))
    target = os.path.join(tree, path)
    with open(target, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        return None, "the fixture's text %r is not in %s" % (old, path)
    with open(target, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))
    return tree, None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    try:
        found = package_files.read_tree(args.source)
        results.check("packaging/buildroot and the versions: %s, %s" % (found["version"],
                      " ".join(found["symbols"])), [])
    except package_files.Refused as e:
        results.check("packaging/buildroot and the versions", [str(e)])
    with tempfile.TemporaryDirectory(prefix="swadm-package-files-") as work:
        for title, path, old, new, word in BROKEN:
            tree, problem = edited_copy(args.source, work, path, old, new)
            if problem:
                results.check("refused: " + title, [problem])
                continue
            try:
                package_files.read_tree(tree)
                problems = ["accepted"]
            except package_files.Refused as e:
                said = str(e).replace(tree + "/", "")
                problems = [] if word in said else ["refused as %r" % said]
            results.check("refused: " + title, problems)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
