#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The board's host side without a board: the initramfs it writes, a boot
that stalls, records read in the board's byte order (records written
in each order), and the board's errno numbers. Needs the kernel's
gen_init_cpio (--gen-init-cpio).

Exit status 0 when every check holds, 1 otherwise, 77 without
gen_init_cpio (1 with SWADM_NO_SKIP=1).
"""
import argparse
import os
import sys
import tempfile

from board import qemu as emulated
from board import protocol
from board.protocol import EMPTY, MARK, check
from board.protocol import REPORT as R
from lab import abi, facts, results, skip, table

HERE = os.path.dirname(os.path.abspath(__file__))


def cpio_files(data):
    """{name: bytes} of the regular files of a newc archive."""
    files, at = {}, 0
    while True:
        head = data[at:at + 110]
        if head[:6] != b"070701":
            raise ValueError("no newc header at %d" % at)
        field = [int(head[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        mode, size, namesize = field[1], field[6], field[11]
        name_at = at + 110
        name = data[name_at:name_at + namesize - 1].decode()
        body_at = (name_at + namesize + 3) & ~3
        if name == "TRAILER!!!":
            return files
        if mode & 0o170000 == 0o100000:
            files[name] = data[body_at:body_at + size]
        at = (body_at + size + 3) & ~3


def board_for(gen_init_cpio, init, module, qemu=None):
    b = emulated.Board(argparse.Namespace(kernel="vmlinux", module=module, gen_init_cpio=gen_init_cpio,
                                          init=init, machine=emulated.MACHINES[0]))
    b.qemu = qemu or b.qemu
    return b


def initramfs_problems(gen_init_cpio, tmp):
    """Catches host paths written into gen_init_cpio's list, where a space
    splits them and ${...} is expanded."""
    odd = os.path.join(tmp, "a checkout", "bü ${HOME} ild")
    os.makedirs(odd)
    init, image = os.path.join(odd, "board init"), os.path.join(odd, "swadm")
    module = os.path.join(odd, "the module")
    for path, text in ((init, b"the init"), (image, b"the image"), (module, b"the module")):
        with open(path, "wb") as f:
            f.write(text)
    steps = emulated.Steps()
    steps.ctl("reset")
    work = os.path.join(odd, "boot")
    os.mkdir(work)
    b = board_for(gen_init_cpio, init, module)
    with open(b.initramfs(work, steps, {"swadm": image}), "rb") as f:
        got = cpio_files(f.read())
    want = {"init": b"the init", protocol.STEPS_FILE[1:]: b"ctl reset\n", "swadm": b"the image",
            protocol.MODULE[1:]: b"the module"}
    return [] if got == want else ["initramfs holds %r, expected %r" % (got, want)]


def console_of(*reports):
    """The console of a board that gave these reports, in order."""
    bodies = [b"%d %s %s" % (n, kind.encode(), (payload or EMPTY).encode())
              for n, (kind, payload) in enumerate(reports)]
    return "\r\n".join((MARK + b" " + body + b" " + check(body)).decode() for body in bodies)


def printed(*reports):
    return "printf '%s\\r\\n'" % console_of(*reports)


# (what it catches, the script of a qemu that boots so, the driver model's
# load result the boot expects, how its first problem begins: None, none)
BOOT_ROWS = [
    ("a silent boot (a kernel on the wrong CPU) waited out to the boot limit or taken "
     "for a finished one", "exec sleep 60", 0, "the board stalled"),
    ("a boot that finished reported as stalled",
     printed((R.boot, ""), (R.module, "0"), (R.done, "")), 0, None),
    ("a driver model that did not load taken for one that did",
     printed((R.boot, ""), (R.module, "-2"), (R.done, "")), 0, "board: the driver model"),
    ("a boot that loaded no driver model taken for one that did",
     printed((R.boot, ""), (R.done, "")), 0, "board: the driver model"),
    ("a load that fails as the row wants (fail_init) reported as a problem",
     printed((R.boot, ""), (R.module, "-12"), (R.done, "")), -12, None),
]


def boot_problems(gen_init_cpio, tmp):
    """BOOT_ROWS, each on a qemu of its own (gen_init_cpio stands in for
    /init and the driver model)."""
    found = []
    for n, (what, script, load_result, first) in enumerate(BOOT_ROWS):
        qemu = os.path.join(tmp, "qemu-%d" % n)
        with open(qemu, "w") as f:
            f.write("#!/bin/sh\n%s\n" % script)
        os.chmod(qemu, 0o755)
        b = board_for(gen_init_cpio, gen_init_cpio, gen_init_cpio, qemu=qemu)
        b.stall_s = 2
        problems = b.boot(emulated.Steps(), {}, load_result=load_result).problems
        if first is None:
            right = not problems
        else:
            right = bool(problems) and problems[0].startswith(first)
        if not right:
            found.append("Catches %s: problems %r" % (what, problems))
    return found


def log_report(request, order):
    """A log entry as the driver writes it into the board's memory."""
    return (R.log, emulated.log_entry(request["code"], request["words"], request["result"],
                                      name=request["name"].encode(), order=order).hex())


def byte_order_problems():
    """Catches records read in a fixed byte order: the table's first
    sequence, its requests logged in each byte order on a board of each,
    must fail each request where the orders differ and say which it
    expected."""
    seq = next(s for s in table.load().sequence
               if all(isinstance(q.result, int) for r in s.run for q in r.requests))
    found = []
    for target in abi.BYTE_ORDERS:
        for written in abi.BYTE_ORDERS:
            steps = emulated.Steps()
            logs = [(r.outcome({}), steps.log()) for r in seq.run]
            boot = emulated.Boot({log: [log_report(w, written) for w in want.requests]
                                  for want, log in logs}, [], target)
            problems = []
            for want, log in logs:
                got = table.Outcome(want.status, want.streams, boot.requests(log))
                problems += table.compare(want, got, boot.order)
            requests = sum(len(r.requests) for r in seq.run)
            if written == target:
                if problems:
                    found.append("%s records on a %s board: %r" % (written, target, problems))
                continue
            said = [p for p in problems if "read %s-endian" % target in p
                    and "written %s-endian" % written in p]
            if requests == 0 or len(said) != requests:
                found.append("%s records on a %s board: %d of %d requests reported as in the "
                             "other order: %r" % (written, target, len(said), requests, problems))
    return found


GOOD_MACHINE = "QEMU=qemu-system-mips\nCPU=\nBYTE_ORDER=big\nCROSS=mips-linux-gnu-\n"
# (what it catches, the machine file's text, whether it reads)
MACHINE_ROWS = [
    ("Catches a well-formed machine with an empty CPU refused", "# a machine\n\n" + GOOD_MACHINE, True),
    ("Catches a misspelt key taken, its fact left out",
     GOOD_MACHINE.replace("BYTE_ORDER", "BYTEORDER"), False),
    ("Catches a fact said twice taken (which one holds?)", GOOD_MACHINE + "CPU=24Kf\n", False),
    ("Catches a quoted value taken with its quotes", GOOD_MACHINE.replace("CPU=", 'CPU=""'), False),
    ("Catches a byte order that is neither", GOOD_MACHINE.replace("=big", "=middle"), False),
]


def machine_problems(tmp):
    """The machine reader against MACHINE_ROWS, and every machine of
    board/machines read, with its kernel fragment beside build.sh."""
    found = []
    for what, text, reads in MACHINE_ROWS:
        with open(os.path.join(tmp, "row.machine"), "w", encoding="ascii") as f:
            f.write(text)
        try:
            emulated.machine("row", tmp)
            got = True
        except ValueError:
            got = False
        if got != reads:
            found.append("%s: %s" % (what, "read" if got else "refused"))
    kernel = os.path.join(HERE, "..", "..", "board", "kernel")
    for name in emulated.MACHINES:
        try:
            emulated.machine(name)
        except ValueError as e:
            found.append(str(e))
        if not os.path.isfile(os.path.join(kernel, name + ".config")):
            found.append("machine %s has no kernel fragment board/kernel/%s.config" % (name, name))
    return found


def errno_problems():
    """Catches the board told an errno by the host's number: every machine's
    kernel is MIPS, whose EOPNOTSUPP is 122 (x86's is 95), as its cross
    compiler's <errno.h> says."""
    found = []
    for name in emulated.MACHINES:
        try:
            numbers = emulated.errno_numbers(emulated.machine(name))
        except facts.FactsError as e:
            found.append("machine %s: %s" % (name, e))
            continue
        if (numbers["EOPNOTSUPP"], numbers["EIO"]) != (122, 5):
            found.append("machine %s: EOPNOTSUPP %d, EIO %d, expected 122 and 5"
                         % (name, numbers["EOPNOTSUPP"], numbers["EIO"]))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--gen-init-cpio", required=True)
    args = ap.parse_args()
    results.check("records read in the board's byte order, written in both",
                  byte_order_problems())
    with tempfile.TemporaryDirectory(prefix="swadm-board-test-") as tmp:
        results.check("the machines and their reader", machine_problems(tmp))
    results.check("each machine's errno numbers, from its cross compiler", errno_problems())
    if not os.path.isfile(args.gen_init_cpio):
        skip.skip("no gen_init_cpio at %s (the board's kernel is not built)" % args.gen_init_cpio)
    with tempfile.TemporaryDirectory(prefix="swadm-board-test-") as tmp:
        results.check("an initramfs of files under odd paths",
                      initramfs_problems(args.gen_init_cpio, tmp))
        results.check("a stalled boot and a driver model's load as the board reports them",
                      boot_problems(args.gen_init_cpio, tmp))
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
