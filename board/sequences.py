# SPDX-License-Identifier: GPL-2.0-only
"""The strict reader of the board's sequences (tests/board/sequences.toml):
command lines run in order on one driver state, each with the requests the
driver must have seen.

    [[sequence]]
    name = "a write survives into later runs"   # unique
    mode = "refuse"               # optional: the driver's mode (answer)
    fault = "fail EIO"            # optional: a fault phrase for the first
                                  # request (lab.faults; one the board's
                                  # control file takes: not no-socket)

    [[sequence.run]]
    args = ["miiw", "29", "3", "0xBEEF"]
    status = 0                    # default 0
    stdout = "value==beef\\n"      # default ""
    stderr = ""                   # default ""
    nofile = 3                    # optional: the run's open-file limit
    requests = [{ code = "SIOCSVLANPORT", cmd = "Set_Lan_Mii", phyaddr = 29,
                  regid = 3, regvalue = 0xbeef, result = "EINVAL" }]
                  # by name, as tests/e2e/cases.toml writes a request
                  # (lab.table); result: an errno name of
                  # lab.errnos, or the number returned (default 0)

    load(path) -> [Sequence]; SequenceError lists every problem with the
    sequence's name.
    load_lines(path) -> the command lines of tests/board/compare_lines.toml
    (lines = [[words], ...], the only key). The schema is the end-to-end table's (lab.table):
    unknown keys, wrong types and missing fields are refused alike.
"""
import tomllib
from dataclasses import dataclass

from lab import errnos, faults, table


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


def _is_str(v):
    return isinstance(v, str)


def _is_tables(v):
    return isinstance(v, list) and all(isinstance(r, dict) for r in v)


# key: (check, what it must be, required), as lab.table has them.
SEQUENCE = {"name": (lambda v: _is_str(v) and v != "", "a non-empty string", True),
            "mode": (lambda v: v in ("answer", "refuse"), "answer or refuse", False),
            "fault": (_is_str, "a fault phrase", False),
            "run": (lambda v: _is_tables(v) and v != [], "an array of tables ([[sequence.run]])", True)}
RUN = {"args": (lambda v: isinstance(v, list) and all(_is_str(a) for a in v), "a list of strings", True),
       "status": (table.is_int, "an integer", False),
       "stdout": (_is_str, "a string", False),
       "stderr": (_is_str, "a string", False),
       "nofile": (lambda v: table.is_int(v) and v > 0, "a positive integer", False),
       "requests": (_is_tables, "a list of requests", True)}
REQUEST = dict(table.REQUEST, result=(
    lambda v: v in errnos.NAMES or table.is_int(v),
    "an errno name (model/switch_core.h's list) or a number", False))


def _sequence(s, problems):
    where = "sequence %r" % s.get("name", "(no name)")
    before = len(problems)
    table.check_keys(s, SEQUENCE, where, problems)
    fault = None
    if "fault" in s and isinstance(s["fault"], str):
        try:
            fault = faults.parse(s["fault"])
        except faults.FaultError as e:
            problems.append("%s: %s" % (where, e))
        if fault is not None and not faults.KINDS[fault.kind].board:
            problems.append("%s: %r is no fault of the board's control file (a run's nofile "
                            "leaves swadm no socket)" % (where, s["fault"]))
    runs = []
    for i, r in enumerate(s.get("run", []) if isinstance(s.get("run"), list) else []):
        at = "%s run %d" % (where, i + 1)
        table.check_keys(r, RUN, at, problems)
        reqs = []
        for q in r.get("requests", []) if _is_tables(r.get("requests")) else []:
            logged = table.read_request(q, at + " request", problems, REQUEST)
            if len(problems) == before:
                reqs.append(Request(q["code"], logged["words"], q.get("result", 0)))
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


LINES = {"lines": (lambda v: isinstance(v, list) and v != [] and all(
    isinstance(w, list) and all(_is_str(a) for a in w) for w in v),
    "a non-empty list of command lines (lists of strings)", True)}


def load_lines(path):
    """The command lines that the board and the host models must answer
    alike, from a file whose keys are checked like the sequences'."""
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise SequenceError("%s: not TOML: %s" % (path, e)) from None
    problems = []
    if not table.check_keys(doc, LINES, path, problems):
        raise SequenceError("; ".join(problems))
    return doc["lines"]
