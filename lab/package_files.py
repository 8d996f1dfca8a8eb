# SPDX-License-Identifier: GPL-2.0-only
"""The strict reader of the files that deliver swadm to an integrator: the
Buildroot external tree (packaging/buildroot) and the version that
CMakeLists.txt, swadm.mk and debian/changelog each state. It needs no
Buildroot and no build.

    read_tree(root)   reads packaging/buildroot and the three versions;
                      returns {"name", "symbols", "version"}, or raises
                      Refused naming the file, the line and what is wrong
    versions(root)    {file: version} of the three that must agree

What it holds the tree to, as Buildroot's package infrastructure reads it:
  external.desc     "name:" (letters, digits, _) and "desc:", once each
  Config.in         the Kconfig that Buildroot takes: config, choice, if,
                    comment, source; every symbol of the package's own
                    (BR2_PACKAGE_SWADM*) defined once, typed, and used
                    (by Config.in or the .mk); no use of one not defined;
                    every source path in the tree
  external.mk       includes the packages' .mk through BR2_EXTERNAL_<name>_PATH
  package/P/P.mk    assignments to P_<variable of the generic or cmake
                    package infrastructure> only, ifeq/ifneq on symbols,
                    and $(eval $(cmake-package)) last; the checkout's own
                    tree builds the checkout: P_SITE_METHOD local, P_SITE
                    the tree's root through BR2_EXTERNAL_<name>_PATH, the
                    root's build/ left out of the copy; P_LICENSE in SPDX
                    identifiers as they stand now (GPL-2.0-only, not the
                    deprecated GPL-2.0)
  package/P/P.hash  "sha256  <64 hex>  <file>" lines (two spaces), the
                    licence files among them, each matching its file, and
                    no release tarball (the local method downloads none)
"""
import hashlib
import os
import re

# The variables of Buildroot's generic and cmake package infrastructures
# that a package may set (the manual's "generic-package" and
# "cmake-package" reference), as the suffix after "<PKG>_".
INFRA_VARIABLES = frozenset("""
    VERSION SOURCE SITE SITE_METHOD PATCH DL_OPTS DL_SUBDIR EXTRA_DOWNLOADS
    STRIP_COMPONENTS EXCLUDES SUBDIR DEPENDENCIES EXTRACT_DEPENDENCIES
    PROVIDES INSTALL_STAGING INSTALL_TARGET INSTALL_IMAGES INSTALL_STAGING_OPTS
    INSTALL_TARGET_OPTS LICENSE LICENSE_FILES REDISTRIBUTE ACTUAL_SOURCE_TARBALL
    ACTUAL_SOURCE_SITE CPE_ID_VENDOR CPE_ID_PRODUCT CPE_ID_VERSION
    CPE_ID_UPDATE IGNORE_CVES FLAT_STACKSIZE BIN_ARCH_EXCLUDE
    CONF_ENV CONF_OPTS MAKE MAKE_ENV MAKE_OPTS INSTALL_OPTS
    SUPPORTS_IN_SOURCE_BUILD CMAKE_BACKEND BUILD_OPTS OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS
    PRE_DOWNLOAD_HOOKS POST_DOWNLOAD_HOOKS PRE_EXTRACT_HOOKS POST_EXTRACT_HOOKS
    PRE_PATCH_HOOKS POST_PATCH_HOOKS PRE_CONFIGURE_HOOKS POST_CONFIGURE_HOOKS
    PRE_BUILD_HOOKS POST_BUILD_HOOKS PRE_INSTALL_TARGET_HOOKS
    POST_INSTALL_TARGET_HOOKS PRE_INSTALL_STAGING_HOOKS POST_INSTALL_STAGING_HOOKS
    POST_INSTALL_IMAGES_HOOKS
""".split())
REQUIRED_VARIABLES = ("VERSION", "SITE", "LICENSE", "LICENSE_FILES")
VERSION = r"[0-9]+\.[0-9]+\.[0-9]+"
SYMBOL = r"BR2_[A-Za-z0-9_]+"


class Refused(Exception):
    pass


def _lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise Refused("%s: %s" % (path, e)) from None


def _refuse(path, number, what):
    raise Refused("%s:%d: %s" % (path, number, what))


def read_external_desc(path):
    """The external tree's name."""
    seen = {}
    for n, line in enumerate(_lines(path), 1):
        if not line.strip() or line.startswith("#"):
            continue
        m = re.fullmatch(r"([a-z]+): (\S.*)", line)
        if not m or m.group(1) not in ("name", "desc"):
            _refuse(path, n, "not a 'name:' or 'desc:' line: %r" % line)
        if m.group(1) in seen:
            _refuse(path, n, "a second '%s:' line" % m.group(1))
        seen[m.group(1)] = m.group(2)
    name = seen.get("name")
    if name is None or not re.fullmatch(r"[A-Za-z0-9_]+", name):
        raise Refused("%s: no 'name:' of letters, digits and _ (%r)" % (path, name))
    return name


def _quoted(path, n, rest, what):
    if not re.fullmatch(r'"[^"\\]*"', rest):
        _refuse(path, n, "%s needs one quoted text, not %r" % (what, rest))
    return rest[1:-1]


class Kconfig:
    """The symbols that Config.in files define and use."""

    def __init__(self, external_path, name):
        self.external_path, self.name = external_path, name
        self.defined, self.used = {}, set()

    def expression(self, path, n, text):
        if not re.fullmatch(r"[!()&|=\s\"A-Za-z0-9_]+", text) or not text.strip():
            _refuse(path, n, "not a Kconfig expression: %r" % text)
        self.used.update(re.findall(SYMBOL, text))

    def read(self, path):
        stack, current, help_indent = [], None, None
        for n, raw in enumerate(_lines(path), 1):
            indent = len(raw) - len(raw.lstrip("\t "))
            line = raw.strip()
            if help_indent is not None:
                if not line or indent > help_indent:
                    current["help"] = current.get("help", 0) + bool(line)
                    continue
                if not current.get("help"):
                    _refuse(path, n - 1, "a help with no text")
                help_indent = None
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            rest = rest.strip()
            if word == "config":
                if not re.fullmatch(SYMBOL, rest):
                    _refuse(path, n, "config needs a BR2_ symbol, not %r" % rest)
                if rest in self.defined:
                    _refuse(path, n, "%s is defined twice" % rest)
                current = {"name": rest, "type": None, "line": n, "in_choice": "choice" in stack}
                self.defined[rest] = current
            elif word in ("choice", "if", "comment", "source", "menu"):
                current = None if word in ("if", "source") else {"name": word, "type": "block", "line": n}
                if word == "if":
                    self.expression(path, n, rest)
                elif word in ("comment", "menu"):
                    _quoted(path, n, rest, word)
                elif word == "source":
                    self.source(path, n, _quoted(path, n, rest, word))
                if word in ("choice", "if", "menu"):
                    stack.append(word)
            elif word in ("endchoice", "endif", "endmenu"):
                if not stack or stack.pop() != word[3:]:
                    _refuse(path, n, "%s without its %s" % (word, word[3:]))
                current = None
            elif current is None:
                _refuse(path, n, "%r outside a config or choice" % line)
            elif word in ("bool", "string", "int", "hex", "tristate"):
                if current["type"] not in (None, "block"):
                    _refuse(path, n, "a second type for %s" % current["name"])
                if rest:
                    _quoted(path, n, rest, word)
                current["type"] = word
            elif word == "prompt":
                _quoted(path, n, rest, word)
            elif word in ("default", "select", "imply") or line.startswith("depends on "):
                self.expression(path, n, rest[3:] if word == "depends" else rest)
            elif line == "help":
                help_indent = indent
            else:
                _refuse(path, n, "not a Kconfig line Buildroot takes: %r" % line)
        if help_indent is not None and not current.get("help"):
            _refuse(path, n, "a help with no text")
        if stack:
            raise Refused("%s: %s not closed at the end" % (path, stack[-1]))

    def source(self, path, n, target):
        prefix = "$BR2_EXTERNAL_%s_PATH/" % self.name
        if not target.startswith(prefix):
            _refuse(path, n, "source outside the tree %s: %r" % (prefix[:-1], target))
        full = os.path.join(self.external_path, target[len(prefix):])
        if not os.path.isfile(full):
            _refuse(path, n, "source names no file: %r" % target)
        self.read(full)


def read_mk(path, package):
    """The package's assignments {variable: [values]} and the symbols its
    conditions use."""
    prefix = package.upper().replace("-", "_") + "_"
    assigned, used, depth, infra = {}, set(), 0, None
    lines = _lines(path)
    n = 0
    while n < len(lines):
        line, n = lines[n], n + 1
        while line.endswith("\\") and n < len(lines):
            line, n = line[:-1] + " " + lines[n].strip(), n + 1
        if not line.strip() or line.startswith("#"):
            continue
        if infra is not None:
            _refuse(path, n, "a line after $(eval $(cmake-package)): %r" % line)
        m = re.fullmatch(r"(ifeq|ifneq) \((\$\((%s)\)),(y|)\)" % SYMBOL, line)
        if m:
            used.add(m.group(3))
            depth += 1
            continue
        if line in ("else", "endif"):
            if depth == 0:
                _refuse(path, n, "%s without its ifeq" % line)
            depth -= line == "endif"
            continue
        if line == "$(eval $(cmake-package))":
            infra = n
            continue
        m = re.fullmatch(r"([A-Z0-9_]+) (\+?=|:=) (.*)", line)
        if not m:
            _refuse(path, n, "not an assignment, condition or $(eval $(cmake-package)): %r" % line)
        name, operator, value = m.groups()
        if not name.startswith(prefix) or name[len(prefix):] not in INFRA_VARIABLES:
            _refuse(path, n, "%s is no variable of Buildroot's cmake-package for %s" % (name, package))
        if operator != "+=" and name in assigned and depth == 0:
            _refuse(path, n, "%s is set twice" % name)
        assigned.setdefault(name, []).append(value.strip())
        used.update(re.findall(SYMBOL, value))
    if depth:
        raise Refused("%s: ifeq not closed at the end" % path)
    if infra is None:
        raise Refused("%s: no $(eval $(cmake-package)) at the end" % path)
    for suffix in REQUIRED_VARIABLES:
        if prefix + suffix not in assigned:
            raise Refused("%s: %s%s is not set" % (path, prefix, suffix))
    version = assigned[prefix + "VERSION"]
    if len(version) != 1 or not re.fullmatch(VERSION, version[0]):
        raise Refused("%s: %sVERSION is not one x.y.z: %r" % (path, prefix, version))
    return assigned, used


def read_hash(path, tree, needed):
    """Every line "sha256  <64 hex>  <file>"; a file of the tree matches its
    hash, no release tarball; needed all listed."""
    listed = set()
    for n, line in enumerate(_lines(path), 1):
        if not line.strip() or line.startswith("#"):
            continue
        m = re.fullmatch(r"sha256  ([0-9a-f]{64})  (\S+)", line)
        if not m:
            _refuse(path, n, "not 'sha256  <64 hex>  <file>': %r" % line)
        digest, name = m.groups()
        if name in listed:
            _refuse(path, n, "%s is listed twice" % name)
        listed.add(name)
        if re.fullmatch(r"swadm-.*\.tar\.gz", name):
            _refuse(path, n, "a release tarball's line (%s): the checkout's tree downloads none; it belongs "
                    "in the swadm.hash of a copy built from that release" % name)
        try:
            with open(os.path.join(tree, name), "rb") as f:
                actual = hashlib.sha256(f.read()).hexdigest()
        except OSError as e:
            _refuse(path, n, "%s: %s" % (name, e.strerror))
        if actual != digest:
            _refuse(path, n, "%s has sha256 %s" % (name, actual))
    for name in needed:
        if name not in listed:
            raise Refused("%s: no line for the licence file %s" % (path, name))


def read_site(path, assigned, name, top, root):
    """The package builds the checkout that holds the tree: the local
    method, the site the checkout's root, its build/ not copied."""
    def one(variable):
        values = assigned.get("SWADM_" + variable, [])
        return values[0] if len(values) == 1 else None
    if one("SITE_METHOD") != "local":
        raise Refused("%s: SWADM_SITE_METHOD is %r, not local: the checkout's tree builds the checkout"
                      % (path, one("SITE_METHOD")))
    site = one("SITE") or ""
    prefix = "$(BR2_EXTERNAL_%s_PATH)" % name
    if not site.startswith(prefix) or os.path.normpath(top + site[len(prefix):]) != os.path.normpath(root):
        raise Refused("%s: SWADM_SITE %r is not the checkout's root, %s/../.." % (path, site, prefix))
    if "--exclude=/build" not in (one("OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS") or "").split():
        raise Refused("%s: SWADM_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS does not hold --exclude=/build: the "
                      "checkout's build trees (and toolchains) would be copied into every build" % path)


def read_licence(path, assigned):
    """SWADM_LICENSE: a comma-separated list of SPDX expressions, each with
    an optional (files) note; a GNU licence spelt with -only or -or-later."""
    for entry in " ".join(assigned["SWADM_LICENSE"]).split(", "):
        m = re.fullmatch(r"([A-Za-z0-9.+-]+)( WITH [A-Za-z0-9.-]+)?( \([^()]+\))?", entry)
        if not m:
            raise Refused("%s: SWADM_LICENSE entry %r is not 'ID [WITH EXCEPTION] [(files)]'" % (path, entry))
        if re.fullmatch(r"(A|L)?GPL-[0-9.]+\+?", m.group(1)):
            raise Refused("%s: SWADM_LICENSE spells %r as SPDX no longer does: %s-only or %s-or-later"
                          % (path, m.group(1), m.group(1).rstrip("+"), m.group(1).rstrip("+")))


def versions(root):
    """{file: version} of CMakeLists.txt, swadm.mk and debian/changelog."""
    found = {}
    path = os.path.join(root, "CMakeLists.txt")
    m = re.search(r"^project\(swadm VERSION (%s)[ )]" % VERSION, "\n".join(_lines(path)), re.M)
    if not m:
        raise Refused("%s: no project(swadm VERSION x.y.z ...)" % path)
    found["CMakeLists.txt"] = m.group(1)
    mk = os.path.join(root, "packaging", "buildroot", "package", "swadm", "swadm.mk")
    assigned, _ = read_mk(mk, "swadm")
    found["swadm.mk"] = assigned["SWADM_VERSION"][0]
    path = os.path.join(root, "debian", "changelog")
    first = (_lines(path) or [""])[0]
    m = re.fullmatch(r"swadm \((?:[0-9]+:)?([^)\s]+?)(-[A-Za-z0-9.+~]+)?\) [a-z-]+; urgency=[a-z]+", first)
    if not m:
        _refuse(path, 1, "not 'swadm (VERSION) DIST; urgency=U': %r" % first)
    native = "native" in " ".join(_lines(os.path.join(root, "debian", "source", "format")))
    if native and m.group(2):
        _refuse(path, 1, "a Debian revision (%s) in a native package" % m.group(2))
    found["debian/changelog"] = m.group(1)
    return found


def read_tree(root):
    top = os.path.join(root, "packaging", "buildroot")
    name = read_external_desc(os.path.join(top, "external.desc"))
    external_mk = os.path.join(top, "external.mk")
    text = "\n".join(_lines(external_mk))
    paths = set(re.findall(r"\$\(BR2_EXTERNAL_([A-Za-z0-9_]+)_PATH\)", text))
    if paths != {name} or not re.search(r"^include .*/package/\*/\*\.mk", text, re.M):
        raise Refused("%s: does not include package/*/*.mk through $(BR2_EXTERNAL_%s_PATH)"
                      % (external_mk, name))
    kconfig = Kconfig(top, name)
    kconfig.read(os.path.join(top, "Config.in"))
    package = os.path.join(top, "package", "swadm")
    assigned, mk_used = read_mk(os.path.join(package, "swadm.mk"), "swadm")
    used = kconfig.used | mk_used
    own = "BR2_PACKAGE_SWADM"
    where = {symbol: "%s:%d" % (os.path.join(package, "Config.in"), entry["line"])
             for symbol, entry in kconfig.defined.items()}
    for symbol, entry in kconfig.defined.items():
        if symbol != own and not symbol.startswith(own + "_"):
            raise Refused("%s: %s is not a symbol of the package (%s_*)" % (where[symbol], symbol, own))
        if entry["type"] is None:
            raise Refused("%s: %s has no type" % (where[symbol], symbol))
        if entry["in_choice"] and entry["type"] != "bool":
            raise Refused("%s: %s in a choice is not a bool" % (where[symbol], symbol))
    for symbol in sorted(used):
        if (symbol == own or symbol.startswith(own + "_")) and symbol not in kconfig.defined:
            raise Refused("%s is used (Config.in or swadm.mk) but not defined in Config.in" % symbol)
    for symbol in kconfig.defined:
        if symbol not in used:
            raise Refused("%s: %s is used nowhere (Config.in, swadm.mk)" % (where[symbol], symbol))
    mk = os.path.join(package, "swadm.mk")
    read_site(mk, assigned, name, top, root)
    read_licence(mk, assigned)
    licences = " ".join(assigned["SWADM_LICENSE_FILES"]).split()
    read_hash(os.path.join(package, "swadm.hash"), root, licences)
    found = versions(root)
    if len(set(found.values())) != 1:
        raise Refused("the upstream version differs: %s"
                      % ", ".join("%s %s" % kv for kv in sorted(found.items())))
    return {"name": name, "symbols": sorted(kconfig.defined), "version": found["CMakeLists.txt"]}
