#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Random command lines against a built image as a process, under the
driver model's supervisor and its request log.

    fuzz/fuzz_process.py --image build/host/swadm --sim build/host/model/swadm-sim
                         [--runs N] [--seed S] [--jobs J]

Each run draws 0 to 7 words (command words, their case and byte variants,
numbers at the 32-bit limits, random bytes) and half the time a fault, any
of lab.faults that is not slow. It checks: no signal; exit status 0 or 1, or 2 only
under no-socket; no request with a status other than 0; nothing that
lab.rules forbids (at most one request, the right code for its
command, tagmask and VID zero, to eth0); every line one of the tool's
fixed lines or formats (lab.texts), on its stream, ended by a newline.
The same seed draws the same runs. Prints the runs made and the failures
found; exits 1 on any, 77 when the supervisor cannot run here
(lab.skip). ctest runs a few hundred (fuzz.process).
"""
import argparse
import concurrent.futures
import os
import random
import sys

from lab import abi, commands, faults, model, results, rules, run, skip, texts

# The words the tool compares against, from the command table: the command
# words, and the operand words by the command word they follow.
WORDS = list(commands.WORDS)
COMMAND_WORDS = list(dict.fromkeys(r.word for r in commands.ROWS))
OPERAND_WORDS = {w: [r.operand for r in commands.ROWS if r.word == w and r.operand]
                 for w in COMMAND_WORDS}
NUMBERS = [b"0", b"1", b"-1", b"31", b"32", b"2147483647", b"2147483648", b"-2147483649",
           b"4294967295", b"ffff", b"10000", b"7fffffff", b"80000000", b"ffffffff", b"0x1e1",
           b"-0x80000001", b" +12", b"\t\v-7", b"1e1", b"0X", b"zz", b""]
# The operands drawn for a fault, by the kind of its operand (lab.faults);
# the faults drawn are every fault of the table that is not slow.
OPERANDS = {"NONE": [None], "ERRNO": ["EIO", "ENODEV", "EPERM", "EINVAL", "EOPNOTSUPP", "EFAULT", "EBUSY"],
            "RESULT": [1, 2, 8, 255, 2147483647]}
FAULTS = [k for k in faults.KINDS.values() if not k.slow]


def variant(rng, word):
    """The word with its case changed, a byte added, removed or flipped."""
    w = bytearray(word)
    for _ in range(rng.randrange(3)):
        kind = rng.randrange(5)
        if kind == 0 and w:
            i = rng.randrange(len(w))
            w[i] = w[i] ^ 0x20 or w[i]
        elif kind == 1:
            w.insert(rng.randrange(len(w) + 1), rng.randrange(1, 256))
        elif kind == 2 and w:
            del w[rng.randrange(len(w))]
        elif kind == 3 and w:
            i = rng.randrange(len(w))
            w[i] = (w[i] | 0x80) if rng.randrange(2) else rng.randrange(1, 32)
        else:
            w += bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 6)))
    return bytes(w)


def random_word(rng):
    kind = rng.randrange(10)
    if kind < 3:
        return rng.choice(WORDS)
    if kind < 5:
        return variant(rng, rng.choice(WORDS))
    if kind < 8:
        return rng.choice(NUMBERS) if rng.randrange(2) else variant(rng, rng.choice(NUMBERS))
    return bytes(rng.randrange(1, 256) for _ in range(rng.randrange(0, 40)))


def operand(rng, command):
    operands = OPERAND_WORDS.get(command)
    if operands:
        word = rng.choice(operands)
        return rng.choice([word, word.upper(), word.capitalize()]) if rng.randrange(3) else random_word(rng)
    return rng.choice(NUMBERS) if rng.randrange(3) else random_word(rng)


def random_run(rng):
    """(words, fault or None) of one run."""
    if rng.randrange(3):
        # A command word, or nearly one, and operands of its kind.
        command = rng.choice(COMMAND_WORDS)
        words = [command if rng.randrange(3) else variant(rng, command)]
        words += [operand(rng, command) for _ in range(rng.randrange(0, 6))]
    else:
        words = [random_word(rng) for _ in range(rng.randrange(0, 8))]
    if rng.randrange(2):
        return words, None
    kind = rng.choice(FAULTS)
    return words, faults.Fault(kind.word, rng.choice(OPERANDS[kind.operand_kind]))


def problems_of(fault, status, out, err, log):
    no_socket = fault is not None and fault.kind == "no-socket"
    found = []
    if not isinstance(status, int) or status >= 128:
        found.append("ended by a signal, a timeout or the supervisor (%s)" % status)
    elif status not in (0, 1, 2) or (status == 2) != no_socket:
        found.append("exit status %d" % status)
    if status != 0 and log:
        found.append("a request with exit status %s" % status)
    found += rules.problems(log)
    for data, line_ok, stream in ((out, texts.stdout_line_ok, "stdout"), (err, texts.stderr_line_ok, "stderr")):
        bad, unterminated = texts.lines_ok(data, line_ok)
        found += ["%s line %r" % (stream, line) for line in bad]
        if unterminated:
            found.append("unterminated %s line" % stream)
    return found


def one_run(sim, image, seed, index):
    rng = random.Random("%d/%d" % (seed, index))
    words, fault = random_run(rng)
    with model.Switch("sim", [sim], image) as switch:
        argv, env = switch.command(words, fault)
        r = run.run(argv, "separate", env)
        log = switch.requests()
    found = problems_of(fault, r.status, r.streams["stdout"], r.streams["stderr"], log)
    sent = log[0]["words"][0] if len(log) == 1 and log[0].get("words") else None
    return index, words, fault, found, sent


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--runs", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
    if args.runs < 1 or args.jobs < 1:
        ap.error("--runs and --jobs take a positive number")
    image, sim = os.path.abspath(args.image), os.path.abspath(args.sim)
    why = model.sim_unusable(sim)
    if why:
        skip.skip(why)

    sent = {}
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for index, words, fault, found, cmd in pool.map(lambda i: one_run(sim, image, args.seed, i),
                                                        range(args.runs)):
            sent[cmd] = sent.get(cmd, 0) + 1
            failures += ["run %d: [%s] %r: %s" % (index, fault or "no fault", words, f) for f in found]
    print("requests by request_cmd: %s; runs without one: %d" % (
        ", ".join("%s %d" % (abi.COMMAND_NAMES.get(c, c), n) for c, n in sorted(sent.items(), key=str)
                  if c is not None), sent.get(None, 0)))
    results.check("%d runs of %s (seed %d)" % (args.runs, image, args.seed), failures)
    return results.close()


if __name__ == "__main__":
    sys.exit(main())
