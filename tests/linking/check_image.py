#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Checks how an image is linked, with the toolchain's own readelf.

  always         a GNU_STACK program header without the execute flag: the
                 kernel maps the stack executable where it is missing (on
                 MIPS as on other ports) or asks for it
  --static       a static executable: ELF type EXEC (not position-independent),
                 no program interpreter, no dynamic section
  --rodata-in-text
                 no non-empty .rodata output section, and the bytes of the
                 tool's message texts (lab.texts, each with its newline)
                 lie inside .text
"""
import argparse
import re
import subprocess
import sys

from lab import results, texts

MESSAGES = [m + b"\n" for m in texts.MESSAGES]


def readelf(tool, flag, image):
    return subprocess.run([tool, "-W", flag, image], check=True, capture_output=True, text=True).stdout


def sections(tool, image):
    """name -> (address, file offset, size) of every section."""
    found = {}
    for m in re.finditer(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)",
                         readelf(tool, "-S", image)):
        found[m.group(1)] = tuple(int(g, 16) for g in m.groups()[1:])
    return found


def check_static(tool, image):
    problems = []
    header = readelf(tool, "-h", image)
    if not re.search(r"Type:\s+EXEC", header):
        problems.append("not a fixed-address executable (ELF type is not EXEC)")
    programs = readelf(tool, "-l", image)
    for kind in ("INTERP", "DYNAMIC"):
        if re.search(r"^\s*%s\s" % kind, programs, re.M):
            problems.append("has a %s program header" % kind)
    return problems


def check_stack(tool, image):
    """GNU_STACK's flags, which readelf -lW prints after its alignment-less
    sizes: 'RW' wanted, 'RWE' (or no header at all) is the fault."""
    found = re.findall(r"^\s*GNU_STACK\s+(?:\S+\s+){5}([RWE ]+?)\s+0x[0-9a-f]+$",
                       readelf(tool, "-l", image), re.M)
    if len(found) != 1:
        return ["%d GNU_STACK program headers, expected one (none: the stack is executable)" % len(found)]
    if "E" in found[0]:
        return ["GNU_STACK is %s: the image asks for an executable stack" % found[0].replace(" ", "")]
    return []


def check_rodata_in_text(tool, image):
    problems = []
    secs = sections(tool, image)
    for name, (_, _, size) in secs.items():
        if name.startswith(".rodata") and size:
            problems.append("non-empty output section %s (%d bytes)" % (name, size))
    if ".text" not in secs:
        return problems + ["no .text section"]
    _, offset, size = secs[".text"]
    data = open(image, "rb").read()
    for text in MESSAGES:
        at = data.find(text)
        if at < 0:
            problems.append("message text %r not in the image" % text)
        elif not (offset <= at and at + len(text) <= offset + size):
            problems.append("message text %r at file offset %#x, outside .text" % (text, at))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--static", action="store_true")
    ap.add_argument("--rodata-in-text", action="store_true")
    ap.add_argument("image")
    args = ap.parse_args()
    results.check("%s: a stack that is not executable" % args.image, check_stack(args.readelf, args.image))
    if args.static:
        results.check("%s: a static executable" % args.image, check_static(args.readelf, args.image))
    if args.rodata_in_text:
        results.check("%s: the texts inside .text" % args.image,
                      check_rodata_in_text(args.readelf, args.image))
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
