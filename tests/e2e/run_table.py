#!/usr/bin/env python3
"""Runs the end-to-end table against one swadm image as a process.

Each case gives the words after the program name, the exit status and the
exact bytes of stdout and stderr, and, optionally, the bytes when both
streams go to one file (stdout is then fully buffered, so stderr lines come
first).

A via says where the image runs. Requests must never reach the host's own
interfaces, so every via is one where a private request cannot leave:
  netns   a fresh network namespace without eth0 (requests get ENODEV)
  veth    a fresh network namespace whose eth0 is a veth (no private codes)
  qemu    under qemu-user (--emulator), which refuses device-private ioctls
Cases with "driver": "none" run on these; they expect every request to fail.

Cases with "driver": "model" run only where the modelled eth0 driver answers:
  sim     under the supervisor swadm-sim (--sim), which answers the image's
          private requests from the model; for the shipped images
  inproc  an image linked with the model's in-process shim (swadm-inproc),
          run directly or under --emulator
Their extra keys:
  "model":  {"socket_fails": true, "fail_errno": "EIO", "answer": 7,
             "before": [["miiw", "1", "4", "61"], ...]}
            faults for the case's own run, and earlier runs against the same
            state (which must exit 0); every case starts from power-on
  "requests": [{"code": 35313, "name": "eth0", "words": [ten words]}, ...]
            every private request of the case's run, in order (required)
  "state_after": the model's state afterwards, as swadm-sim --show prints it

Exit status: 0 all cases passed, 1 a case failed, 77 the via cannot be set
up here (ctest skips; with SWADM_NO_SKIP=1 that is a failure instead).
"""
import argparse
import json
import os
import pty
import select
import termios
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
TIMEOUT = 20
HERE = os.path.dirname(os.path.abspath(__file__))

VETH_SETUP = 'ip link add eth0 type veth peer name swadm-peer >/dev/null || exit 125; exec "$0" "$@"'


def unshare_prefix():
    """The command that runs a program in a fresh network namespace, or None."""
    if not shutil.which("unshare"):
        return None
    for prefix in (["unshare", "--net", "--"],
                   ["unshare", "--user", "--map-root-user", "--net", "--"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True, timeout=TIMEOUT).returncode == 0:
                return prefix
        except OSError:
            pass
    return None


def command_prefix(via, emulator):
    if via == "qemu":
        if not emulator or not shutil.which(emulator.split()[0]):
            return None, "emulator %r not found" % emulator
        return [shutil.which(emulator.split()[0])] + emulator.split()[1:], None
    prefix = unshare_prefix()
    if prefix is None:
        return None, "cannot create a network namespace (needs root or user namespaces)"
    if via == "netns":
        return prefix, None
    if via == "veth":
        probe = subprocess.run(prefix + ["sh", "-c", VETH_SETUP, "true"], capture_output=True)
        if probe.returncode != 0:
            return None, "cannot create a veth named eth0: " + probe.stderr.decode(errors="replace").strip()
        return prefix + ["sh", "-c", VETH_SETUP], None
    return None, "unknown via " + via


def encode(text):
    return text.encode("utf-8", "surrogateescape")


def run(argv, merged, env=None):
    """Runs argv; returns (status, stdout, stderr), stderr None when merged."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                       timeout=TIMEOUT, env=env or {})
    return p.returncode, p.stdout, p.stderr


def run_on_terminal(argv, env=None):
    """Runs argv with stdout and stderr on one pseudo-terminal; returns
    (status, bytes written). Output post-processing is off, so the bytes are
    the program's own."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env or {})
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], TIMEOUT)
        if not ready:
            p.kill()
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the last writer closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return p.wait(timeout=TIMEOUT), b"".join(chunks)


def collect(argv, way, env=None):
    """Runs argv with its streams collected one way: "separate" (a pipe
    each), "merged" (one pipe, as one file) or "terminal". Returns the status
    and the bytes under the case keys that way fills."""
    if way == "separate":
        status, out, err = run(argv, False, env)
        return status, {"stdout": out, "stderr": err}
    if way == "merged":
        status, both, _ = run(argv, True, env)
        return status, {"merged": both}
    status, both = run_on_terminal(argv, env)
    return status, {"terminal": both}


def ways_of(case):
    """The ways of collecting the streams that the case gives bytes for."""
    return ["separate"] + [w for w in ("merged", "terminal") if w in case]


def check_streams(case, argv, ways, env=None):
    """Runs argv each of these ways; what differs from the case."""
    problems = []
    for way in ways:
        status, got = collect(argv, way, env)
        if status != case["status"]:
            problems.append("status %r (%s), expected %r" % (status, way, case["status"]))
        for key, data in got.items():
            if data != encode(case[key]):
                problems.append("%s %r, expected %r" % (key, data, encode(case[key])))
    return problems


def check_case(case, prefix, image):
    return check_streams(case, prefix + [image] + [encode(a) for a in case["args"]], ways_of(case))


MODEL_VIAS = ("sim", "inproc")
POWER_ON_STATE = "portmask 0x00000000\nvlan off\nigmp off\n"


def model_prefix(via, sim, emulator):
    """The command prefix of a model via, or (None, why)."""
    if via == "sim":
        if not sim or not os.access(sim, os.X_OK):
            return None, "no supervisor given (--sim)"
        with tempfile.TemporaryDirectory() as d:
            probe = subprocess.run([sim, "--state", os.path.join(d, "s"), "--", "true"],
                                   capture_output=True, timeout=TIMEOUT)
        if probe.returncode != 0:
            return None, "swadm-sim cannot run here: " + probe.stderr.decode(errors="replace").strip()
        return [sim], None
    if not emulator:
        return [], None
    if not shutil.which(emulator.split()[0]):
        return None, "emulator %r not found" % emulator
    return [shutil.which(emulator.split()[0])] + emulator.split()[1:], None


def model_command(via, prefix, image, words, state, log, faults):
    """argv and environment of one run of image against the model."""
    words = [encode(w) for w in words]
    if via == "sim":
        opts = ["--state", state]
        if log:
            opts += ["--log", log]
        if faults.get("socket_fails"):
            opts.append("--no-socket")
        if "fail_errno" in faults:
            opts += ["--fail", faults["fail_errno"]]
        if "answer" in faults:
            opts += ["--answer", str(faults["answer"])]
        return prefix + opts + ["--", image] + words, {}
    env = {"SWADM_MODEL_STATE": state}
    if log:
        env["SWADM_MODEL_LOG"] = log
    if faults.get("socket_fails"):
        env["SWADM_MODEL_FAULT"] = "no-socket"
    if "fail_errno" in faults:
        env["SWADM_MODEL_FAULT"] = "fail " + faults["fail_errno"]
    if "answer" in faults:
        env["SWADM_MODEL_FAULT"] = "answer %d" % faults["answer"]
    return prefix + [image] + words, env


def read_state(path):
    """The state file without its comments; a file never written is power-on."""
    if not os.path.exists(path):
        return POWER_ON_STATE
    with open(path, encoding="utf-8") as f:
        return "".join(line for line in f if not line.startswith("#"))


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def request_rules(requests):
    """What no run may send, whatever the case: more than one request,
    SIOCLAST, VODX, or a tagmask or VID."""
    problems = []
    if len(requests) > 1:
        problems.append("%d requests in one run" % len(requests))
    for r in requests:
        if r["code"] == 35315:
            problems.append("SIOCLAST sent")
        if r["words"] and r["words"][0] == 7:
            problems.append("VODX sent")
        if r["words"] and any(r["words"][5:]):
            problems.append("tagmask or VID set: %r" % r["words"])
    return problems


def check_model_case(case, via, prefix, image):
    """Runs the case on a fresh switch each way its streams are collected;
    each run must also send exactly the requests the case lists."""
    faults = case.get("model", {})
    problems = []
    for way in ways_of(case):
        with tempfile.TemporaryDirectory() as d:
            state, log = os.path.join(d, "state"), os.path.join(d, "log")
            for words in faults.get("before", []):
                argv, env = model_command(via, prefix, image, words, state, None, {})
                status, _, err = run(argv, False, env)
                if status != 0:
                    problems.append("before %r: status %r, stderr %r" % (words, status, err))
            argv, env = model_command(via, prefix, image, case["args"], state, log, faults)
            problems += check_streams(case, argv, [way], env)
            requests = read_log(log)
            if requests != case["requests"]:
                problems.append("requests (%s) %r, expected %r" % (way, requests, case["requests"]))
            problems += request_rules(requests)
            if "state_after" in case and read_state(state) != case["state_after"]:
                problems.append("state after %r, expected %r" % (read_state(state), case["state_after"]))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--via", required=True, choices=["netns", "veth", "qemu"] + list(MODEL_VIAS))
    ap.add_argument("--sim", default="", help="the supervisor swadm-sim (via sim)")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--cases", default=os.path.join(HERE, "cases.json"))
    args = ap.parse_args()

    if args.via in MODEL_VIAS:
        prefix, why = model_prefix(args.via, args.sim, args.emulator)
    else:
        prefix, why = command_prefix(args.via, args.emulator)
    if prefix is None:
        print("SKIP: via %s: %s" % (args.via, why))
        return 1 if os.environ.get("SWADM_NO_SKIP") == "1" else SKIP

    with open(args.cases, encoding="utf-8") as f:
        driver = "model" if args.via in MODEL_VIAS else "none"
        cases = [c for c in json.load(f) if c.get("driver", "none") == driver]
    failures = 0
    for case in cases:
        if driver == "model":
            problems = check_model_case(case, args.via, prefix, os.path.abspath(args.image))
        else:
            problems = check_case(case, prefix, os.path.abspath(args.image))
        print("%-4s %s" % ("ok" if not problems else "FAIL", case["name"]))
        for p in problems:
            print("     " + p)
        failures += bool(problems)
    print("%d of %d cases failed (%s, via %s)" % (failures, len(cases), args.image, args.via))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
