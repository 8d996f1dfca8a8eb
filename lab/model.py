# SPDX-License-Identifier: GPL-2.0-only
"""Runs of swadm against a model of the driver, and what the model keeps.

An image reaches the model in one of two places (where):
    sim      an image under the supervisor swadm-sim, which answers the
             image's private requests from the model (host only)
    inproc   an image linked with the model's in-process shim
             (swadm-inproc), set up from its environment; run directly or
             under an emulator

    sim_unusable(sim)          -> why swadm-sim cannot run here, or None
    Switch(where, prefix, image[, state_path])
                               -> one modelled switch with its state file
                                  (state_path, else one in a temporary
                                  folder) and its request log there:
        .command(words, fault=None, log=True) -> (argv, env)
        .requests()   the requests logged since the last command, each as
                      {"code", "name", "words"} (what every model logs;
                      the host models' other keys are left out)
        .state()      the state as swadm-sim --show prints it
    logged(request) a logged request cut to what every model logs
    read_log(path)  every line of a host model's log, with all its keys
    read_state(path), state_text(state), POWER_ON_STATE
    snapshot(path)  what a state path is (kind and contents), to see that a
                    refused run changed nothing

A state file never written is a switch just powered on.
"""
import json
import os
import stat
import subprocess
import tempfile

from . import state
from .run import TIMEOUT, encode

# Where an image reaches the model.
WHERE = ("sim", "inproc")
# The keys of a logged request that every model of the driver gives.
REQUEST_KEYS = ("code", "name", "words")
# Sets up descriptors in the process that becomes the tool (the edge cases).
EXEC_WITH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exec_with.py")


# A state table in the state's text, as swadm-sim --show prints it
# (lab.state, from the switch core).
state_text = state.text
POWER_ON_STATE = state.POWER_ON


def read_state(path):
    """The state file without its comments; a file never written is power-on."""
    if not os.path.exists(path):
        return POWER_ON_STATE
    with open(path, encoding="utf-8") as f:
        return "".join(line for line in f if not line.startswith("#"))


def read_log(path):
    """The request log: one JSON object per request, in order."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def snapshot(path):
    """What a state path is, to see that a refused run changed nothing."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return ("file", f.read())
    return (stat.S_IFMT(st.st_mode), st.st_rdev)


def sim_unusable(sim):
    """Why swadm-sim cannot serve a command here (no binary, no seccomp
    filter), or None."""
    if not sim or not os.access(sim, os.X_OK):
        return "no supervisor swadm-sim at %r" % sim
    with tempfile.TemporaryDirectory() as d:
        probe = subprocess.run([sim, "--state", os.path.join(d, "s"), "--", "true"],
                               capture_output=True, timeout=TIMEOUT)
    if probe.returncode != 0:
        return "swadm-sim cannot run here: " + probe.stderr.decode(errors="replace").strip()
    return None


def logged(request):
    """A request as every model of the driver logs it: its REQUEST_KEYS
    (the host models' log and the board's log say more)."""
    return {k: request[k] for k in REQUEST_KEYS}


class Switch:
    """One modelled switch: a state file and a request log, reached where
    an image runs (WHERE). prefix is [swadm-sim] for sim, the emulator's
    argv (or []) for inproc."""

    def __init__(self, where, prefix, image, state_path=None, log_path=None):
        if where not in WHERE:
            raise ValueError("unknown place of the model %r (one of %s)" % (where, ", ".join(WHERE)))
        self.where, self.prefix, self.image = where, list(prefix), image
        self._dir = tempfile.TemporaryDirectory(prefix="swadm-model-")
        self.state_path = state_path or os.path.join(self._dir.name, "state")
        # A log path given (/dev/full, say) is the caller's: never removed.
        self._own_log = log_path is None
        self.log_path = log_path or os.path.join(self._dir.name, "log")

    def close(self):
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, words, fault=None, log=True):
        """argv and environment of one run of the image with these words
        (str or bytes) and an optional lab.faults.Fault; the request log
        starts empty."""
        if self._own_log and os.path.exists(self.log_path):
            os.remove(self.log_path)
        command = [self.image] + [encode(w) for w in words]
        if self.where == "sim":
            opts = ["--state", self.state_path] + (["--log", self.log_path] if log else [])
            opts += fault.sim_options() if fault else []
            return self.prefix + opts + ["--"] + command, {}
        env = {"SWADM_MODEL_STATE": self.state_path}
        if log:
            env["SWADM_MODEL_LOG"] = self.log_path
        env.update(fault.inproc_env() if fault else {})
        return self.prefix + command, env

    def requests(self):
        return [logged(r) for r in read_log(self.log_path)]

    def state(self):
        return read_state(self.state_path)

    def line_prefix(self):
        """How the one line of swadm-sim's or the shim's own failure starts."""
        return "swadm-sim: " if self.where == "sim" else "swadm model: "

    def refusal_prefix(self):
        """How that line starts when it refuses the state path."""
        return self.line_prefix() + ("" if self.where == "sim" else "SWADM_MODEL_STATE: ")

    def log_refusal_prefix(self):
        """How that line starts when it refuses the log's path."""
        return self.line_prefix() + ("--log: " if self.where == "sim" else "SWADM_MODEL_LOG: ")
