# SPDX-License-Identifier: GPL-2.0-only
"""The strict reader of the board's sequences (board/sequences.toml):
command lines run in order on one driver state, each with the requests the
driver must have seen, as the board's memory held them.

    [[sequence]]
    name = "a write survives into later runs"   # unique
    mode = "refuse"               # optional: the driver's mode (answer)
    fault = "fail EIO"            # optional: a fault phrase for the first
                                  # request (harness.faults; not nofile)

    [[sequence.run]]
    args = ["miiw", "29", "3", "0xBEEF"]
    status = 0                    # default 0
    stdout = "value==beef\\n"      # default ""
    stderr = ""                   # default ""
    nofile = 3                    # optional: the run's open-file limit
    requests = [{ code = "SIOCSVLANPORT",
                  record = "00000005 00000000 0000001d 00000003 0000beef 00000000 ...",
                  result = "EINVAL" }]    # result: an errno name, or the
                                          # number returned (default 0)

    load(path) -> [Sequence]; SequenceError lists every problem with the
    sequence's name.
"""
import re
import tomllib
from dataclasses import dataclass

from harness import abi, faults


class SequenceError(Exception):
    pass


@dataclass
class Request:
    code: str
    words: list
    result: object  # an errno name (a refusal) or the number returned


@dataclass
class Run:
    args: list
    expected: dict
    nofile: int
    requests: list


@dataclass
class Sequence:
    name: str
    mode: str
    fault: object
    runs: list

    @property
    def setup(self):
        """Control words before the first run, errno names left to the caller."""
        return ["mode " + self.mode] if self.mode != "answer" else []


def _check(table, keys, required, where, problems):
    for k in sorted(set(table) - set(keys)):
        problems.append("%s: unknown key %r (known: %s)" % (where, k, ", ".join(sorted(keys))))
    for k in required:
        if k not in table:
            problems.append("%s: missing %r" % (where, k))
    for k, ok in keys.items():
        if k in table and not ok(table[k]):
            problems.append("%s: %r has the wrong type or value: %r" % (where, k, table[k]))


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


RECORD = re.compile(r"^[0-9a-f]{8}( [0-9a-f]{8}){9}$")
SEQUENCE = {"name": lambda v: isinstance(v, str) and v != "",
            "mode": lambda v: v in ("answer", "refuse"),
            "fault": lambda v: isinstance(v, str),
            "run": lambda v: isinstance(v, list) and v != [] and all(isinstance(r, dict) for r in v)}
RUN = {"args": lambda v: isinstance(v, list) and all(isinstance(a, str) for a in v),
       "status": _is_int, "stdout": lambda v: isinstance(v, str),
       "stderr": lambda v: isinstance(v, str), "nofile": lambda v: _is_int(v) and v > 0,
       "requests": lambda v: isinstance(v, list) and all(isinstance(r, dict) for r in v)}
REQUEST = {"code": lambda v: v in abi.CODES, "record": lambda v: isinstance(v, str) and RECORD.match(v),
           "result": lambda v: (isinstance(v, str) and re.match(r"^E[A-Z0-9]+$", v)) or _is_int(v)}


def _sequence(s, problems):
    where = "sequence %r" % s.get("name", "(no name)")
    before = len(problems)
    _check(s, SEQUENCE, ("name", "run"), where, problems)
    fault = None
    if "fault" in s and isinstance(s["fault"], str):
        try:
            fault = faults.parse(s["fault"])
        except faults.FaultError as e:
            problems.append("%s: %s" % (where, e))
        if fault is not None and fault.kind in ("nofile", "no-socket"):
            problems.append("%s: %r is a run's nofile, not the driver's fault" % (where, s["fault"]))
    runs = []
    for i, r in enumerate(s.get("run", []) if isinstance(s.get("run"), list) else []):
        at = "%s run %d" % (where, i + 1)
        _check(r, RUN, ("args", "requests"), at, problems)
        reqs = []
        for q in r.get("requests", []) if isinstance(r.get("requests"), list) else []:
            _check(q, REQUEST, ("code", "record"), at + " request", problems)
            if len(problems) == before:
                reqs.append(Request(q["code"], [int(w, 16) for w in q["record"].split()],
                                    q.get("result", 0)))
        if len(problems) == before:
            runs.append(Run(r["args"], {"status": r.get("status", 0), "stdout": r.get("stdout", ""),
                                        "stderr": r.get("stderr", "")}, r.get("nofile", 0), reqs))
    if len(problems) > before:
        return None
    return Sequence(s["name"], s.get("mode", "answer"), fault, runs)


def load(path):
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise SequenceError("%s: not TOML: %s" % (path, e)) from None
    problems = ["%s: unknown top-level key %r" % (path, k) for k in sorted(set(doc) - {"sequence"})]
    found, names = [], set()
    for s in doc.get("sequence", []):
        seq = _sequence(s, problems) if isinstance(s, dict) else None
        if seq is not None:
            if seq.name in names:
                problems.append("sequence %r: the name is used twice" % seq.name)
            names.add(seq.name)
            found.append(seq)
    if not found and not problems:
        problems.append("%s: no [[sequence]]" % path)
    if problems:
        raise SequenceError("%s: %d problem(s):\n  %s" % (path, len(problems), "\n  ".join(problems)))
    return found
