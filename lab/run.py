# SPDX-License-Identifier: GPL-2.0-only
"""Runs a command under one capture mode.

Capture modes (the same names everywhere), and the keys their bytes go
under in a result:

    separate    stdout and stderr on a pipe each        stdout, stderr
    merged      both streams on one pipe, as one file   merged
    terminal    both on one pseudo-terminal, output     terminal
                post-processing off (the tool's own bytes)

    run(argv, capture, env={}, nofile=None) -> Result(status, streams)
                                               (what it wrote is compared
                                               by lab.table.compare)
    wait_for(predicate, seconds)            -> whether it came true in time
    NO_LEAK_CHECK                           argv prefix for a run traced
                                               (strace) or without /proc

A status is the exit status, or "signal N" / "timeout" as text. argv words may be str
(encoded as UTF-8 with surrogateescape) or bytes; the environment is empty
unless given.
"""
import os
import pty
import resource
import select
import shutil
import subprocess
import termios
import time
from dataclasses import dataclass, field

CAPTURES = ("separate", "merged", "terminal")
KEYS = {"separate": ("stdout", "stderr"), "merged": ("merged",), "terminal": ("terminal",)}
TIMEOUT = 30
# LeakSanitizer (the asan preset's builds) needs /proc and no tracer: an
# argv prefix that turns it off, for runs under strace or with /proc
# mounted over, and nothing else.
NO_LEAK_CHECK = [shutil.which("env") or "/usr/bin/env",
                 "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")]


def encode(word):
    return word if isinstance(word, bytes) else word.encode("utf-8", "surrogateescape")


@dataclass
class Result:
    status: object
    streams: dict = field(default_factory=dict)


def _status(code):
    return code if code >= 0 else "signal %d" % -code


def limit(nofile):
    """A preexec_fn that allows at most nofile descriptors (None: none)."""
    if nofile is None:
        return None

    def set_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    return set_limit


def _run_pipes(argv, merged, env, timeout, nofile):
    try:
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                           timeout=timeout, env=env, preexec_fn=limit(nofile))
    except subprocess.TimeoutExpired as e:
        return Result("timeout", {"stdout": e.stdout or b"", "stderr": e.stderr or b""})
    if merged:
        return Result(_status(p.returncode), {"merged": p.stdout})
    return Result(_status(p.returncode), {"stdout": p.stdout, "stderr": p.stderr})


def _run_terminal(argv, env, timeout, nofile):
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env,
                         preexec_fn=limit(nofile))
    os.close(slave)
    chunks, timed_out = [], False
    while True:
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            p.kill()
            timed_out = True
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the last writer closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    code = p.wait(timeout=timeout)
    return Result("timeout" if timed_out else _status(code), {"terminal": b"".join(chunks)})


def run(argv, capture="separate", env=None, timeout=TIMEOUT, nofile=None):
    """Runs argv with its streams captured one way; stdin is /dev/null."""
    argv = [encode(a) for a in argv]
    env = {} if env is None else env
    if capture == "separate":
        return _run_pipes(argv, False, env, timeout, nofile)
    if capture == "merged":
        return _run_pipes(argv, True, env, timeout, nofile)
    if capture == "terminal":
        return _run_terminal(argv, env, timeout, nofile)
    raise ValueError("unknown capture %r (one of %s)" % (capture, ", ".join(CAPTURES)))


def short(data, limit=400):
    """Bytes cut for a message, saying how many there were."""
    if data is not None and len(data) > limit:
        return data[:limit] + b"... (%d bytes)" % len(data)
    return data


def emulator_prefix(emulator):
    """The argv prefix of an emulator given as one string ("" for none), or
    None when its program is not found."""
    words = emulator.split()
    if not words:
        return []
    program = shutil.which(words[0])
    return [program] + words[1:] if program else None


def wait_for(predicate, seconds=10.0, step=0.01):
    """Polls predicate until it holds or seconds have passed (a bound on a
    hang, not a measure of speed); its last answer."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
