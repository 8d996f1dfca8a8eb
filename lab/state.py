# SPDX-License-Identifier: GPL-2.0-only
"""The modelled switch's state, as the switch core (model/switch_core.h)
declares it for every model of the driver: its settings (IP175C_STATE_FIELDS)
and its text form (IP175C_FORMAT_<kind>, IP175C_STATE_MII).

    FIELDS            (Field(member, word, kind, power_on), ...), in order
    SCHEMA            a state table's keys, for lab.table.check_keys: each
                      setting by its word, and "mii"
    text(state)       a state table ({"portmask": 7, "vlan": True, "mii":
                      [[1, 4, 0x61]]}; absent keys are power-on) as the
                      models write it
    POWER_ON          text({})

A core this module cannot read is an error (abi.HeaderError), never a
guess: so is a member of struct ip175c_switch that the list does not
declare, and a kind this module does not know.
"""
import os
import re
from collections import namedtuple

from . import ROOT, c_macros
from .abi import HeaderError

CORE = os.path.join(ROOT, "model", "switch_core.h")

Field = namedtuple("Field", "member word kind power_on")


def _is_u32(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 0xffffffff


# kind: (check of a table's value, what it must be, the value its format shows)
KINDS = {
    "HEX32": (_is_u32, "a number from 0 to 0xffffffff", lambda v: v),
    "ON_OFF": (lambda v: isinstance(v, bool), "true or false", lambda v: "on" if v else "off"),
}
POWER_ON_VALUES = {"0": 0, "false": False, "true": True}
# The body of struct ip175c_switch: the registers, then the list's members.
STRUCT_BODY = [
    "__u16 mii[IP175C_MII_ADDRESSES][IP175C_MII_REGISTERS];",
    "#define IP175C_MEMBER(member, word, kind, power_on) IP175C_TYPE_##kind member;",
    "IP175C_STATE_FIELDS(IP175C_MEMBER)",
    "#undef IP175C_MEMBER",
]


def _fields(text, path):
    fields = []
    for row in c_macros.x_rows(text, "IP175C_STATE_FIELDS", path):
        if len(row) != 4 or not c_macros.is_string(row[1]) or \
                not re.fullmatch(r'"\w+"', row[1]) or not re.fullmatch(r"\w+", row[0]):
            raise HeaderError("%s: a row of IP175C_STATE_FIELDS is not X(member, \"word\", KIND, value)"
                              % path)
        member, word, kind, power_on = row[0], c_macros.unquoted(row[1]), row[2], row[3]
        if kind not in KINDS or power_on not in POWER_ON_VALUES:
            raise HeaderError("%s: setting %s: kind %s or power-on value %s unknown to lab.state"
                              % (path, word, kind, power_on))
        fields.append(Field(member, word, kind, POWER_ON_VALUES[power_on]))
    return tuple(fields)


def _check_struct(text, path):
    m = re.search(r"^struct ip175c_switch \{\n(.*?)^\};", text, flags=re.M | re.S)
    body = [line.strip() for line in m.group(1).splitlines() if line.strip()] if m else None
    if body != STRUCT_BODY:
        raise HeaderError("%s: struct ip175c_switch holds more than the registers and "
                          "IP175C_STATE_FIELDS: declare each setting in the list" % path)


def _read(path=CORE):
    with open(path, encoding="ascii") as f:
        text = f.read()
    _check_struct(text, path)
    fields = _fields(text, path)
    formats = {kind: c_macros.string(text, "IP175C_FORMAT_" + kind, path) for kind in KINDS}
    return fields, formats, c_macros.string(text, "IP175C_STATE_MII", path)


FIELDS, _FORMATS, _MII = _read()

SCHEMA = {f.word: (KINDS[f.kind][0], KINDS[f.kind][1], False) for f in FIELDS}
SCHEMA["mii"] = (lambda v: isinstance(v, list) and all(
    isinstance(t, list) and len(t) == 3 and all(_is_u32(x) for x in t)
    and t[0] <= 31 and t[1] <= 31 and t[2] <= 0xffff for t in v),
    "a list of [phyaddr, regid, value] (0-31, 0-31, 0-0xffff)", False)


def text(state):
    """A state table in the state's text, as the models write it."""
    out = "".join(_FORMATS[f.kind] % (f.word, KINDS[f.kind][2](state.get(f.word, f.power_on)))
                  for f in FIELDS)
    return out + "".join(_MII % tuple(t) for t in sorted(state.get("mii", [])))


POWER_ON = text({})
