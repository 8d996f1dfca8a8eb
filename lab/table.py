# SPDX-License-Identifier: GPL-2.0-only
"""The strict reader of the end-to-end table (tests/e2e/cases.toml).

The table is TOML: one [[case]] per command line, with what each driver
mode expects of it.

    [[case]]
    name = "vlan 7"                      # unique; names the row in every message
    args = ["vlan", "7"]                 # the words after the program name
    request = { code = "SIOCSVLANPORT", cmd = "Set_VLAN_Port", portmask = 7 }
                                         # the one request the line sends to a
                                         # driver; absent: it sends none

    [case.none]                          # a driver that refuses, or no eth0
    stdout = "portmask==7\n"
    stderr = "ERROR: trying to add VLAN \n"
    one_file = "ERROR: trying to add VLAN \nportmask==7\n"   # optional captures
    terminal = "portmask==7\nERROR: trying to add VLAN \n"

    [[case.model]]                       # the modelled driver, from power-on
    stdout = "portmask==7\n"
    state = { portmask = 0x7, vlan = true }

    [[case.model]]                       # one entry per errno
    fails_with = ["EIO", "ENODEV"]
    stdout = "portmask==7\n"
    stderr = "ERROR: trying to add VLAN \n"

    [case.every]                         # instead of none and a plain model
                                         # entry: the same whatever the driver

Keys of an expectation (none, every, model):
    status    exit status (default 0)
    stdout, stderr        the exact bytes (default ""), capture "separate"
    one_file, terminal    the bytes under those captures, when given
Keys of a model entry only:
    fault       a fault phrase (lab.faults): "no-socket", "fail EIO",
                "answer 7" (not nofile: the host models open files of
                their own in the tool's process, so only the board can
                limit the tool alone)
    fails_with  errno names: one entry each, as if fault = "fail E"
    before      command lines run first against the same switch; each must
                exit 0
    state       the state afterwards: each setting of the switch core by
                its word (lab.state: portmask 0 to 0xffffffff, vlan and
                igmp booleans), mii (a list of [phyaddr, regid, value]
                triples that differ from power-on); absent keys are
                power-on, so an absent state is a switch just powered on
    name        a few words on what the entry shows, added to its title
A model entry expects the row's request exactly, or none under no-socket.
Request keys: code and cmd by name (lab.abi), portmask, phyaddr,
regid, regvalue as 32-bit numbers (default 0).

Unknown keys, values of the wrong type, missing fields, a fault phrase that
does not parse, a name or a command line used twice, two entries for the same fault and
earlier lines, a request that lab.rules forbids, and expected lines
that are none of swadm's fixed texts (lab.texts) are refused: load() raises TableError listing every
problem with the row's name.

    load(path=TABLE)            -> [Case]
    check_keys, read_request, REQUEST
                                the schema check and the request by name,
                                shared with the board's tables
    Case.name, .args, .request (logged form or None), .expectations
    Expectation.title, .mode ("none" or "model"), .fault (Fault or None),
        .before, .expected (dict for lab.run: status and bytes),
        .captures (the capture modes it has bytes for),
        .requests (model: the logged requests), .state (model: state text)
    expectations(cases, mode)   -> [(Case, Expectation)] of one mode
"""
import os
import tomllib
from dataclasses import dataclass, field

from . import ROOT, abi, commands, faults, rules, run, state, texts
from .model import state_text

TABLE = os.path.join(ROOT, "tests", "e2e", "cases.toml")
MODES = ("none", "model")


class TableError(Exception):
    pass


@dataclass
class Expectation:
    title: str
    mode: str
    expected: dict
    fault: object = None
    before: list = field(default_factory=list)
    requests: list = field(default_factory=list)
    state: str = ""

    @property
    def captures(self):
        """The capture modes this expectation gives bytes for (lab.run)."""
        return run.captures_of(self.expected)


@dataclass
class Case:
    name: str
    args: list
    request: object
    expectations: list


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_words(v):
    return isinstance(v, list) and all(isinstance(w, str) for w in v)


def _is_lines(v):
    return isinstance(v, list) and all(_is_words(w) for w in v)


def _is_u32(v):
    return is_int(v) and 0 <= v <= 0xffffffff


# key: (check, what it must be, required)
ROW = {
    "name": (lambda v: isinstance(v, str) and v != "", "a non-empty string", True),
    "args": (_is_words, "a list of strings", True),
    "request": (lambda v: isinstance(v, dict), "a table", False),
    "none": (lambda v: isinstance(v, dict), "a table ([case.none])", False),
    "every": (lambda v: isinstance(v, dict), "a table ([case.every])", False),
    "model": (lambda v: isinstance(v, list) and all(isinstance(e, dict) for e in v),
              "an array of tables ([[case.model]])", False),
}
STREAMS = {
    "status": (is_int, "an integer", False),
    "stdout": (lambda v: isinstance(v, str), "a string", False),
    "stderr": (lambda v: isinstance(v, str), "a string", False),
    "one_file": (lambda v: isinstance(v, str), "a string", False),
    "terminal": (lambda v: isinstance(v, str), "a string", False),
}
MODEL = dict(STREAMS, **{
    "fault": (lambda v: isinstance(v, str), "a fault phrase", False),
    "fails_with": (lambda v: _is_words(v) and v != [], "a non-empty list of errno names", False),
    "before": (_is_lines, "a list of command lines (lists of strings)", False),
    "state": (lambda v: isinstance(v, dict), "a table", False),
    "name": (lambda v: isinstance(v, str) and v != "", "a non-empty string", False),
})
REQUEST = {
    "code": (lambda v: v in abi.CODES, "a request code name (%s)" % ", ".join(abi.CODES), True),
    "cmd": (lambda v: v in abi.COMMANDS, "a command name (%s)" % ", ".join(abi.COMMANDS), True),
}
REQUEST.update({f: (_is_u32, "a number from 0 to 0xffffffff", False) for f in commands.FIELDS})
STATE = state.SCHEMA


def check_keys(table, schema, where, problems):
    """Unknown keys, wrong types, missing fields of one table against its
    schema ({key: (check, what it must be, required)}); every problem named
    by where. True if there was none. The board's tables use it too."""
    ok = True
    for key in sorted(set(table) - set(schema)):
        problems.append("%s: unknown key %r (known: %s)" % (where, key, ", ".join(sorted(schema))))
        ok = False
    for key, (valid, what, required) in schema.items():
        if key not in table:
            if required:
                problems.append("%s: missing %r" % (where, key))
                ok = False
        elif not valid(table[key]):
            problems.append("%s: %r must be %s, not %r" % (where, key, what, table[key]))
            ok = False
    return ok


def _check_lines(expected, where, problems):
    """Every expected line must be one of swadm's fixed texts."""
    for key, line_ok in (("stdout", texts.stdout_line_ok), ("stderr", texts.stderr_line_ok),
                         ("one_file", None), ("terminal", None)):
        if key not in expected:
            continue
        ok = line_ok or (lambda l: texts.stdout_line_ok(l) or texts.stderr_line_ok(l))
        bad, unterminated = texts.lines_ok(expected[key].encode("utf-8", "surrogateescape"), ok)
        for line in bad:
            problems.append("%s: %s line %r is none of swadm's texts" % (where, key, line))
        if unterminated:
            problems.append("%s: %s does not end with a newline" % (where, key))


def _expected(entry, where, problems):
    e = {"status": entry.get("status", 0), "stdout": entry.get("stdout", ""),
         "stderr": entry.get("stderr", "")}
    e.update({k: entry[k] for k in ("one_file", "terminal") if k in entry})
    _check_lines(e, where, problems)
    return e


def read_request(r, where, problems, schema=REQUEST):
    """A request written by name (REQUEST, or a schema that adds to it) as
    the models log it, or None; refused where lab.rules forbids it."""
    if not check_keys(r, schema, where, problems):
        return None
    request = {"code": abi.CODES[r["code"]], "name": "eth0",
               "words": abi.record(r["cmd"], **{f: r[f] for f in commands.FIELDS if f in r})}
    for p in rules.problems([request]):
        problems.append("%s: no run may send it: %s" % (where, p))
    return request


def _request(row, where, problems):
    """The row's request as the models log it, or None."""
    if "request" not in row:
        return None
    return read_request(row["request"], where + " request", problems)


def _faults(entry, label, problems):
    """The faults an entry runs under: [None], its fault, or one per errno."""
    if "fault" in entry and "fails_with" in entry:
        problems.append("%s: both fault and fails_with" % label)
        return []
    phrases = ["fail " + e for e in entry["fails_with"]] if "fails_with" in entry else [entry.get("fault")]
    found = []
    for phrase in phrases:
        try:
            fault = faults.parse(phrase) if phrase is not None else None
        except faults.FaultError as e:
            problems.append("%s: %s" % (label, e))
            continue
        found.append(fault)
    return found


def _title(name, mode, fault, before, about):
    words = [mode] + ([str(fault)] if fault else [])
    if before:
        words.append("after " + "; ".join(" ".join(line) for line in before))
    return "%s [%s]" % (name, ", ".join(words)) + (" " + about if about else "")


def _row(row, index, problems):
    where = "case %r" % row.get("name", "#%d (no name)" % (index + 1))
    if not check_keys(row, ROW, where, problems):
        return None
    request = _request(row, where, problems)
    if not any(k in row for k in ("none", "every", "model")):
        problems.append("%s: no expectation (none, every or model)" % where)
    if "every" in row and "none" in row:
        problems.append("%s: both every and none" % where)
    # (mode, entry, its schema, its label in messages)
    entries = []
    if "every" in row:
        entries += [(mode, row["every"], STREAMS, where + " every") for mode in MODES]
    if "none" in row:
        entries.append(("none", row["none"], STREAMS, where + " none"))
    entries += [("model", e, MODEL, where + " model") for e in row.get("model", [])]
    exps, seen = [], set()
    for mode, entry, schema, label in entries:
        if not check_keys(entry, schema, label, problems):
            continue
        state = ""
        if mode == "model":
            state = state_text({})
            if "state" in entry:
                state = state_text(entry["state"]) if check_keys(entry["state"], STATE, label + " state", problems) else ""
        expected = _expected(entry, label, problems)
        before = entry.get("before", [])
        for fault in _faults(entry, label, problems):
            key = (mode, str(fault), repr(before))
            if key in seen:
                problems.append("%s: a second entry for %s" % (label, _title("the same line", mode, fault, before, "")))
            seen.add(key)
            sends = mode == "model" and request and not (fault and fault.kind == "no-socket")
            exps.append(Expectation(_title(row["name"], mode, fault, before, entry.get("name")), mode,
                                    expected, fault, before, [request] if sends else [], state))
    return Case(row["name"], row["args"], request, exps)


def parse(text, source="<table>"):
    """The cases of a table's text; TableError with every problem found."""
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise TableError("%s: not TOML: %s" % (source, e)) from None
    problems = []
    for key in sorted(set(doc) - {"case"}):
        problems.append("%s: unknown top-level key %r (only [[case]])" % (source, key))
    rows = doc.get("case", [])
    if not isinstance(rows, list) or not rows or not all(isinstance(r, dict) for r in rows):
        problems.append("%s: no [[case]] rows" % source)
        rows = []
    cases, names, lines = [], set(), {}
    for i, row in enumerate(rows):
        case = _row(row, i, problems)
        if case is None:
            continue
        if case.name in names:
            problems.append("case %r: the name is used twice" % case.name)
        names.add(case.name)
        if tuple(case.args) in lines:
            problems.append("case %r: the command line of case %r again (one row per command line)"
                            % (case.name, lines[tuple(case.args)]))
        lines.setdefault(tuple(case.args), case.name)
        cases.append(case)
    problems = list(dict.fromkeys(problems))  # an [every] entry is read for both modes
    if problems:
        raise TableError("%s: %d problem(s):\n  %s" % (source, len(problems), "\n  ".join(problems)))
    return cases


def load(path=TABLE):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)


def expectations(cases, mode):
    """Every (case, expectation) of one driver mode, in table order."""
    if mode not in MODES:
        raise ValueError("unknown mode %r" % mode)
    return [(c, e) for c in cases for e in c.expectations if e.mode == mode]
