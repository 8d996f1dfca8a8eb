#!/usr/bin/env python3
"""Random command lines against the built host image as a process, under the
driver model's supervisor and its request log.

    fuzz/fuzz_process.py --image build/host/swadm --sim build/host/model/swadm-sim
                         [--runs N] [--seed S] [--jobs J]

Each run draws 1 to 8 words (command words, their case and byte variants,
numbers at the 32-bit edges, random bytes) and a way for the driver to
answer (as the model does, a failing request, a positive result, no
socket). It checks: no signal, exit status 0 or 1, or 2 only with no socket;
at most one request, with code 35313 or 35314 (35314 if and only if
request_cmd is Get_Lan_Mii), request_cmd 1 to 6, tagmask and VID zero, name
eth0; every line one of the tool's fixed lines or formats, on its stream.
Prints the runs made and the failures found; exits 1 on any.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import subprocess
import sys
import tempfile

WORDS = [b"rst", b"vlan", b"miir", b"miiw", b"active", b"igmp", b"no"]
NUMBERS = [b"0", b"1", b"-1", b"31", b"32", b"2147483647", b"2147483648", b"-2147483649",
           b"4294967295", b"ffff", b"10000", b"7fffffff", b"80000000", b"ffffffff", b"0x1e1",
           b"-0x80000001", b" +12", b"\t\v-7", b"1e1", b"0X", b"zz", b""]
ERRNOS = ["EIO", "ENODEV", "EPERM", "EINVAL", "EOPNOTSUPP", "EFAULT", "EBUSY"]

OUT_LINES = [re.compile(p) for p in (
    rb"Expecting argc to be 3-5, inclusive\.  Was: (0|[1-9][0-9]*)",
    rb"portmask==(0|-?[1-9][0-9]{0,9})",
    rb"reg (0|-?[1-9][0-9]{0,9})\.(0|-?[1-9][0-9]{0,9}) ==(0|[1-9a-f][0-9a-f]{0,7})",
    rb"value==(0|[1-9a-f][0-9a-f]{0,7})",
    rb"try to read lan mii reg fail",
    rb"try to write lan mii reg fail",
)]
ERR_LINES = [b"FATAL:  Couldn't open a socket..go figure!", b"ERROR: trying to add VLAN ",
             b"ERROR: trying to enable VLAN Tag ", b"ERROR: trying to disable VLAN Tag "]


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
    if command == b"active":
        return rng.choice([b"igmp", b"no", b"IGMP", b"No"]) if rng.randrange(3) else random_word(rng)
    return rng.choice(NUMBERS) if rng.randrange(3) else random_word(rng)


def random_run(rng):
    if rng.randrange(3):
        # A command word, or nearly one, and operands of its kind.
        command = rng.choice(WORDS[:5])
        words = [command if rng.randrange(3) else variant(rng, command)]
        words += [operand(rng, command) for _ in range(rng.randrange(0, 6))]
    else:
        words = [random_word(rng) for _ in range(rng.randrange(0, 8))]
    driver = rng.randrange(10)
    if driver == 0:
        opts = ["--no-socket"]
    elif driver < 3:
        opts = ["--fail", rng.choice(ERRNOS)]
    elif driver < 5:
        opts = ["--answer", str(rng.choice([1, 2, 8, 255, 2147483647]))]
    else:
        opts = []
    return words, opts


def problems_of(words, opts, status, out, err, log):
    socket_fails = "--no-socket" in opts
    found = []
    if status < 0 or status >= 128:
        found.append("ended by a signal or the supervisor (%d)" % status)
    elif status not in (0, 1, 2) or (status == 2) != socket_fails:
        found.append("exit status %d" % status)
    if len(log) > 1:
        found.append("%d requests" % len(log))
    for r in log:
        w = r.get("words") or []
        if r.get("name") != "eth0" or len(w) != 10:
            found.append("request record %r" % r)
            continue
        if r["code"] not in (35313, 35314) or (r["code"] == 35314) != (w[0] == 6):
            found.append("request code %r for request_cmd %r" % (r["code"], w[0]))
        if not 1 <= w[0] <= 6:
            found.append("request_cmd %r" % w[0])
        if any(w[5:]):
            found.append("tagmask or VID set: %r" % w)
    if (status != 0 or socket_fails) and log:
        found.append("a request with exit status %d" % status)
    if out and not out.endswith(b"\n") or err and not err.endswith(b"\n"):
        found.append("unterminated line")
    for line in out.split(b"\n")[:-1]:
        if not any(p.fullmatch(line) for p in OUT_LINES):
            found.append("stdout line %r" % line)
    for line in err.split(b"\n")[:-1]:
        if line not in ERR_LINES:
            found.append("stderr line %r" % line)
    return found


def one_run(sim, image, seed, index, tmp):
    rng = random.Random("%d/%d" % (seed, index))
    words, opts = random_run(rng)
    log_path = os.path.join(tmp, "log.%d" % index)
    state = os.path.join(tmp, "state.%d" % index)
    argv = [sim, "--state", state, "--log", log_path] + opts + ["--", image] + words
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30, env={})
    log = []
    if os.path.exists(log_path):
        with open(log_path, encoding="utf-8") as f:
            log = [json.loads(line) for line in f if line.strip()]
        os.remove(log_path)
    if os.path.exists(state):
        os.remove(state)
    found = problems_of(words, opts, p.returncode, p.stdout, p.stderr, log)
    return index, words, opts, found, log[0]["words"][0] if len(log) == 1 else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--runs", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
    image, sim = os.path.abspath(args.image), os.path.abspath(args.sim)

    failures = 0
    sent = [0] * 7
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        runs = pool.map(lambda i: one_run(sim, image, args.seed, i, tmp), range(args.runs))
        for index, words, opts, found, cmd in runs:
            sent[cmd if 0 <= cmd <= 6 else 0] += 1
            if found:
                failures += 1
                print("FAIL run %d: %s %r" % (index, " ".join(opts), words))
                for f in found:
                    print("     " + f)
    print("requests by request_cmd 1 to 6: %s; runs without one: %d" % (sent[1:], sent[0]))
    print("fuzz_process: %d runs of %s (seed %d), %d failed" % (args.runs, image, args.seed, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
