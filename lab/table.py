# SPDX-License-Identifier: GPL-2.0-only
"""The table of command lines and what they do (tests/e2e/cases.toml): its
rows, their one reader and the one comparator of a run with what a row
expects.

A row is a frozen dataclass below, built from its TOML table key by key:
each field is a key, its type says how the key is read, and a field with
no default must be given. A key that is no field, a value of another type,
a missing field or a value a field refuses (a fault phrase that does not
parse, a request that lab.rules forbids) fails the load with a line naming
the row: "case 'vlan 7' model 1: unknown key 'state_afer'". These classes
are the table's one description of its keys.

The sections of the table, each an array of rows but [compare]:

    [[case]]      one command line per row, and what each driver expects of
                  it: [case.refused] where the request fails (no eth0,
                  another driver, a refusing driver: absent, other,
                  refuse), [[case.model]] the modelled driver, one run per
                  entry on a switch just powered on, [case.any] whatever
                  the driver does
    [[sequence]]  command lines run in order on one driver state of the
                  board, each with the requests as the driver saw them
    [compare]     command lines run in order on the board and under the
                  host models, which must answer each alike
    [[edge_case]] one run each at the limits of what a command line and its
                  descriptors can be, under swadm-sim

Command lines (args, before, lines) are lists of words. A word is a string
(its UTF-8 bytes) or, for what a string cannot say well, an array of pieces
joined into one word: strings, bytes (integers 0 to 255) and repeats. A
repeat, { repeat = "x", times = 299 }, is its string that many times in the
list it stands in: among a line's words, that many words; among a word's
pieces, that many pieces. ["vl", 0xe1, "n"] is the word b"vl\\xe1n".

Codes and commands go by their names in include/ip175c_ioctl.h (lab.abi);
fields by the header's names, as 32-bit numbers. The switch's state goes by
the words of the switch core's settings (lab.state).

    load(path=TABLE) -> Table; TableError listing each row that is refused
    line(words)    a command line as text, for titles
    Table.expectations(section) -> [(Case, Expectation)], section
                   "refused" or "model", in table order
    Outcome, compare(want, got, order=None)
                   the one comparator: what differs between the outcome a row
                   expects and the one a run gave
    DRIVERS        what the driver does: the one vocabulary of the table,
                   its runner and the board's control file; absent, other
                   and refuse are held to a case's refused section, model
                   to its model entries
"""
import dataclasses
import os
import tomllib
import types
import typing
from dataclasses import dataclass, field

from . import ROOT, abi, errnos, faults, rules, run, state

TABLE = os.path.join(ROOT, "tests", "e2e", "cases.toml")

# What the driver does: no eth0; eth0 is another driver, which knows no
# private codes; a driver that refuses every request; the modelled driver,
# answering.
DRIVERS = ("absent", "other", "refuse", "model")
SECTIONS = ("refused", "model")


class TableError(Exception):
    pass


# Types whose keys are read by a reader of their own (a word list, a fault
# phrase) rather than as a TOML value of that type.
class Words:
    """A command line: the words as bytes (module doc)."""
    WHAT = "a list of words (strings, or arrays of pieces)"

    @staticmethod
    def read(value, where):
        if not isinstance(value, list):
            return None
        words = []
        for i, w in enumerate(value, 1):
            if isinstance(w, dict):
                r = _row(Repeat, w, "%s word %d" % (where, i))
                words += [r.repeat.encode()] * r.times
            elif isinstance(w, (str, list)):
                words.append(_word(w, "%s word %d" % (where, i)))
            else:
                return None
        return tuple(words)


def _word(value, where):
    if isinstance(value, str):
        return value.encode()
    data = b""
    for piece in value:
        if isinstance(piece, str):
            data += piece.encode()
        elif type(piece) is int and 0 <= piece <= 255:
            data += bytes([piece])
        elif isinstance(piece, dict):
            r = _row(Repeat, piece, where)
            data += r.repeat.encode() * r.times
        else:
            raise TableError("%s: a piece is a string, a byte (0 to 255) or a repeat, not %r"
                             % (where, piece))
    return data


class Phrase:
    """A fault phrase (lab.faults), read as its faults.Fault."""
    WHAT = "a fault phrase"

    @staticmethod
    def read(value, where):
        try:
            return faults.parse(value)
        except faults.FaultError as e:
            raise TableError("%s: %s" % (where, e)) from None


@dataclass(frozen=True)
class Repeat:
    """{ repeat = STRING, times = N }: the string N times (N >= 1)."""
    repeat: str
    times: int

    def __post_init__(self):
        if self.times < 1:
            raise ValueError("'times' must be 1 or more, not %d" % self.times)


def _u32(owner, names):
    for name in names:
        v = getattr(owner, name)
        if not 0 <= v <= 0xffffffff:
            raise ValueError("%r must be a number from 0 to 0xffffffff, not %r" % (name, v))


@dataclass(frozen=True)
class Request:
    """The one request a command line sends: code and cmd by name, the
    fields it sets (the rest of the record is zero). No row may expect a
    request that lab.rules forbids."""
    code: str
    cmd: str
    portmask: int = 0
    phyaddr: int = 0
    regid: int = 0
    regvalue: int = 0

    def __post_init__(self):
        if self.code not in abi.CODES:
            raise ValueError("'code' must be a request code name (%s), not %r"
                             % (", ".join(abi.CODES), self.code))
        if self.cmd not in abi.COMMANDS:
            raise ValueError("'cmd' must be a command name (%s), not %r"
                             % (", ".join(abi.COMMANDS), self.cmd))
        _u32(self, ("portmask", "phyaddr", "regid", "regvalue"))
        for p in rules.problems([self.logged]):
            raise ValueError("no run may send it: %s" % p)

    @property
    def logged(self):
        """As the driver models log it: {"code", "name", "words"}."""
        return {"code": abi.CODES[self.code], "name": rules.INTERFACE,
                "words": abi.record(self.cmd, portmask=self.portmask, phyaddr=self.phyaddr,
                                    regid=self.regid, regvalue=self.regvalue)}


@dataclass(frozen=True)
class Seen(Request):
    """A request as the board's driver saw it: a Request, and what the
    driver returned (result: an errno name of lab.errnos for a refusal, or
    the number returned; default 0)."""
    result: object = 0

    def __post_init__(self):
        super().__post_init__()
        if not (self.result in errnos.NAMES or type(self.result) is int):
            raise ValueError("'result' must be an errno name (model/switch_core.h's list) "
                             "or a number, not %r" % (self.result,))

    def seen(self, errno):
        """As the board's log has it; errno maps names to the board's numbers."""
        r = self.result
        return dict(self.logged, result=-errno[r] if isinstance(r, str) else r)


def _state_check(self):
    for f in state.FIELDS:
        valid, what, _ = state.KINDS[f.kind]
        if not valid(getattr(self, f.word)):
            raise ValueError("%r must be %s, not %r" % (f.word, what, getattr(self, f.word)))
    top = (state.MII["addresses"], state.MII["registers"], state.MII["value_max"] + 1)
    for t in self.mii:
        if len(t) != 3 or not all(0 <= v < n for v, n in zip(t, top)):
            raise ValueError("'mii' must be a list of [phyaddr, regid, value] (0-%d, 0-%d, 0-0x%x), "
                             "not %r" % (top[0] - 1, top[1] - 1, top[2] - 1, t))


# The switch's state after a run: each setting of the switch core by its
# word (a number or true/false, as its power-on value), and mii, the
# [phyaddr, regid, value] registers that differ from power-on. A key left
# out is at power-on.
State = dataclasses.make_dataclass(
    "State", [(f.word, type(f.power_on), field(default=f.power_on)) for f in state.FIELDS]
    + [("mii", tuple[tuple[int, ...], ...], field(default=()))],
    frozen=True, namespace={"__post_init__": _state_check})


def state_text(s):
    """A State as the models write the state's text."""
    return state.text(dict({f.word: getattr(s, f.word) for f in state.FIELDS},
                           mii=[list(t) for t in s.mii]))


@dataclass(frozen=True)
class Streams:
    """What a run prints and its exit status: the bytes of each stream
    under the capture "separate" (lab.run), and under "merged" and
    "terminal" where given."""
    status: int = 0
    stdout: str = ""
    stderr: str = ""
    merged: str | None = None
    terminal: str | None = None

    def bytes_of(self, capture):
        """{key: bytes} of a capture, or None where the row gives none."""
        keys = run.KEYS[capture]
        if any(getattr(self, k) is None for k in keys):
            return None
        return {k: getattr(self, k).encode() for k in keys}


@dataclass(frozen=True)
class ModelEntry(Streams):
    """A run on the modelled driver, on a switch just powered on: the lines
    of before first (each must exit 0), then the row's line under fault (a
    phrase; the open-file limit is not one: it limits the run) or once per
    errno of fails_with ("fail E" each). It sends the row's request, but
    none under no-socket; state is the state after it; name says what the
    entry shows, in its title."""
    fault: Phrase | None = None
    fails_with: tuple[str, ...] = ()
    before: tuple[Words, ...] = ()
    state: State = field(default_factory=State)
    name: str = ""

    def __post_init__(self):
        if self.fault is not None and self.fails_with:
            raise ValueError("both fault and fails_with")
        for e in self.fails_with:
            faults.parse("fail " + e)

    @property
    def each_fault(self):
        """The faults it runs under: its fault (or None), or one per errno."""
        if self.fails_with:
            return [faults.parse("fail " + e) for e in self.fails_with]
        return [self.fault]


@dataclass(frozen=True)
class Expectation:
    """One run a case expects, as the runner checks it (derived from a
    row, not read): its section, fault, earlier lines, streams, and for the
    model the requests (as logged) and the state text after."""
    title: str
    section: str
    streams: Streams
    fault: object = None
    before: tuple = ()
    requests: tuple = ()
    state: str = ""

    @property
    def captures(self):
        return [c for c in run.CAPTURES if self.streams.bytes_of(c) is not None]

    def outcome(self, capture, requests=None, state=None):
        """The Outcome wanted under a capture; requests and state as the
        caller can see them (None: not looked at)."""
        return Outcome(self.streams.status, self.streams.bytes_of(capture), requests, state)


def line(words):
    """A command line as text, for titles and messages."""
    return " ".join(w.decode("utf-8", "backslashreplace") for w in words)


def _title(name, section, fault, before, about):
    words = [section] + ([str(fault)] if fault else [])
    if before:
        words.append("after " + "; ".join(line(b) for b in before))
    return "%s [%s]" % (name, ", ".join(words)) + (" " + about if about else "")


@dataclass(frozen=True)
class Case:
    """A command line (args, the words after the program name), the one
    request it sends a driver (none if absent), and what each driver
    expects: refused and any are Streams, model a list of ModelEntry."""
    name: str
    args: Words
    request: Request | None = None
    refused: Streams | None = None
    any: Streams | None = None
    model: tuple[ModelEntry, ...] = ()

    def __post_init__(self):
        if not self.name:
            raise ValueError("an empty name")
        if self.refused is None and self.any is None and not self.model:
            raise ValueError("no expectation (refused, any or model)")
        if self.refused is not None and self.any is not None:
            raise ValueError("both any and refused")
        seen = set()
        for e in self.expectations:
            key = (e.section, str(e.fault), e.before)
            if key in seen:
                raise ValueError("a second entry for " + _title("the same line", *key[:2], e.before, ""))
            seen.add(key)

    @property
    def expectations(self):
        found = []
        plain = self.refused if self.refused is not None else self.any
        if plain is not None:
            found.append(Expectation(_title(self.name, "refused", None, (), ""), "refused", plain))
        entries = list(self.model)
        if self.any is not None:
            entries.insert(0, ModelEntry(**{f.name: getattr(self.any, f.name)
                                            for f in dataclasses.fields(Streams)}))
        for e in entries:
            streams = Streams(**{f.name: getattr(e, f.name) for f in dataclasses.fields(Streams)})
            for fault in e.each_fault:
                sends = self.request and not (fault and fault.kind == "no-socket")
                found.append(Expectation(_title(self.name, "model", fault, e.before, e.name), "model",
                                         streams, fault, e.before,
                                         (self.request.logged,) if sends else (), state_text(e.state)))
        return found


@dataclass(frozen=True)
class Run:
    """One run of a sequence: its line, status and streams ("separate"),
    and every request the driver saw."""
    args: Words
    requests: tuple[Seen, ...]
    status: int = 0
    stdout: str = ""
    stderr: str = ""

    def outcome(self, errno):
        return Outcome(self.status, {"stdout": self.stdout.encode(), "stderr": self.stderr.encode()},
                       [q.seen(errno) for q in self.requests])


@dataclass(frozen=True)
class Sequence:
    """Runs in order on one state of the board's driver, set up once: its
    mode (driver), and a fault the board makes (lab.faults: fail and answer
    through the control file before the first run; no-socket as an
    open-file limit on every run)."""
    name: str
    run: tuple[Run, ...]
    driver: str = "model"
    fault: Phrase | None = None

    def __post_init__(self):
        if self.driver not in DRIVERS:
            raise ValueError("'driver' must be one of %s, not %r" % (", ".join(DRIVERS), self.driver))
        if self.fault is not None and not self.fault.on_board():
            raise ValueError("%r is a fault only the host models make" % str(self.fault))
        if not self.run:
            raise ValueError("no [[sequence.run]]")


@dataclass(frozen=True)
class Compare:
    """Lines the board and the host models must answer alike, run in order
    on one state, so that each sees what the lines before it wrote."""
    lines: tuple[Words, ...]

    def __post_init__(self):
        if not self.lines:
            raise ValueError("no lines")


@dataclass(frozen=True)
class Fds:
    """A standard stream the tool starts with "closed", or on /dev/full
    ("full"); absent: a pipe, read."""
    stdout: str | None = None
    stderr: str | None = None

    def __post_init__(self):
        for stream in ("stdout", "stderr"):
            if getattr(self, stream) not in (None, "closed", "full"):
                raise ValueError("%r must be closed or full, not %r" % (stream, getattr(self, stream)))


@dataclass(frozen=True)
class EdgeCase:
    """One run under swadm-sim, from power-on: args (argv = false: an
    empty argument vector, which Linux turns into one empty word), the
    streams set up as fds says, under fault; status and the streams that
    are read; the row's request, sent unless under no-socket."""
    name: str
    args: Words
    request: Request | None = None
    fault: Phrase | None = None
    fds: Fds = field(default_factory=Fds)
    argv: bool = True
    status: int = 0
    stdout: str = ""
    stderr: str = ""

    def __post_init__(self):
        for stream in ("stdout", "stderr"):
            if getattr(self.fds, stream) and getattr(self, stream):
                raise ValueError("%s is %s: no bytes of it are read" % (stream, getattr(self.fds, stream)))

    @property
    def outcome(self):
        streams = {k: getattr(self, k).encode() for k in ("stdout", "stderr") if not getattr(self.fds, k)}
        sends = self.request and not (self.fault and self.fault.kind == "no-socket")
        return Outcome(self.status, streams, [self.request.logged] if sends else [])


@dataclass(frozen=True)
class Table:
    """The whole table, a field per section."""
    case: tuple[Case, ...]
    sequence: tuple[Sequence, ...] = ()
    compare: Compare | None = None
    edge_case: tuple[EdgeCase, ...] = ()

    def expectations(self, section):
        if section not in SECTIONS:
            raise ValueError("unknown section %r" % section)
        return [(c, e) for c in self.case for e in c.expectations if e.section == section]


# Reading a row: each key as its field's type says.
SCALARS = {str: "a string", int: "an integer", bool: "true or false", object: "a value"}


def _what(kind):
    if kind in SCALARS:
        return SCALARS[kind]
    if dataclasses.is_dataclass(kind):
        return "a table"
    if typing.get_origin(kind) is tuple:
        return "an array, each %s" % _what(typing.get_args(kind)[0])
    return kind.WHAT


def _build(kind, value, where, key):
    """value read as kind; where names the row, key the key in it."""
    if typing.get_origin(kind) in (typing.Union, types.UnionType):
        kind = next(a for a in typing.get_args(kind) if a is not type(None))
    if dataclasses.is_dataclass(kind):
        return _row(kind, value, "%s %s" % (where, key))
    if typing.get_origin(kind) is tuple:
        if isinstance(value, list):
            item = typing.get_args(kind)[0]
            return tuple(_build(item, v, where, "%s %d" % (key, i)) for i, v in enumerate(value, 1))
    elif kind in SCALARS:
        if kind is object or type(value) is kind:
            return value
    else:
        got = kind.read(value, "%s %s" % (where, key))
        if got is not None:
            return got
    raise TableError("%s: %r must be %s, not %r" % (where, key, _what(kind), value))


def _row(cls, value, where):
    """A cls from a TOML table (value), every key a field of it."""
    if not isinstance(value, dict):
        raise TableError("%s: must be a table, not %r" % (where, value))
    known = [f for f in dataclasses.fields(cls) if f.init]
    names = [f.name for f in known]
    for key in value:
        if key not in names:
            raise TableError("%s: unknown key %r (known: %s)" % (where, key, ", ".join(names)))
    for f in known:
        if f.name not in value and f.default is dataclasses.MISSING \
                and f.default_factory is dataclasses.MISSING:
            raise TableError("%s: missing %r" % (where, f.name))
    hints = typing.get_type_hints(cls)
    keys = {k: _build(hints[k], v, where, k) for k, v in value.items()}
    try:
        return cls(**keys)
    except (ValueError, faults.FaultError) as e:
        raise TableError("%s: %s" % (where, e)) from None


def parse(text, source="<table>"):
    """The Table of a text; TableError with a line for each refused row."""
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise TableError("%s: not TOML: %s" % (source, e)) from None
    problems, sections = [], {}
    hints = typing.get_type_hints(Table)
    for key in doc:
        if key not in hints:
            problems.append("%s: unknown section %r (known: %s)" % (source, key, ", ".join(hints)))
    for key, kind in hints.items():
        many = typing.get_origin(kind) is tuple
        if key not in doc:
            continue
        if not many:
            rows = [(key, doc[key])]
        elif isinstance(doc[key], list):
            rows = [("%s %r" % (key, r.get("name", "#%d (no name)" % i)) if isinstance(r, dict)
                     else "%s #%d" % (key, i), r) for i, r in enumerate(doc[key], 1)]
        else:
            problems.append("%s: %r must be an array of tables ([[%s]])" % (source, key, key))
            continue
        built = []
        for where, row in rows:
            try:
                built.append(_row(typing.get_args(kind)[0], row, where))
            except TableError as e:
                problems.append(str(e))
        sections[key] = tuple(built) if many else (built or [None])[0]
    if "case" not in doc:
        problems.append("%s: no [[case]] rows" % source)
    for key in ("case", "sequence", "edge_case"):
        names = [r.name for r in sections.get(key, ())]
        problems += ["%s %r: the name is used twice" % (key, n) for n in sorted({n for n in names
                                                                                if names.count(n) > 1})]
    lines = {}
    for c in sections.get("case", ()):
        if c.args in lines:
            problems.append("case %r: the command line of case %r again (one row per command line)"
                            % (c.name, lines[c.args]))
        lines.setdefault(c.args, c.name)
    if problems:
        raise TableError("%s: %d problem(s):\n  %s" % (source, len(problems), "\n  ".join(problems)))
    return Table(**sections)


def load(path=TABLE):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)


@dataclass(frozen=True)
class Outcome:
    """What a run gave, or what a row wants of it: the exit status (lab.run:
    a number, "signal N" or "timeout"), the bytes of each stream by its key,
    the requests the driver saw as dicts (as logged, with "result" where the
    driver's answer is seen) and the state text after; None where a place
    cannot see them, or a row does not look."""
    status: object
    streams: dict
    requests: list | None = None
    state: str | None = None


def compare(want, got, order=None):
    """What differs between the outcome wanted and the one a run gave: its
    status, each stream wanted, the requests and the state where wanted
    names them. With order (a target's byte order) each record that differs
    is told as read in that order (lab.abi.record_problem)."""
    found = []
    if got.status != want.status:
        found.append("status %r, expected %r" % (got.status, want.status))
    for key, data in want.streams.items():
        if got.streams.get(key) != data:
            found.append("%s %r, expected %r" % (key, run.short(got.streams.get(key)), run.short(data)))
    if want.requests is not None and got.requests != want.requests:
        found.append("requests %r, expected %r" % (got.requests, want.requests))
        for s, w in zip(got.requests or [], want.requests):
            p = order and abi.record_problem(s.get("words"), w.get("words"), order)
            if p:
                found.append("  " + p)
    if want.state is not None and got.state != want.state:
        found.append("state after %r, expected %r" % (got.state, want.state))
    return found
