# SPDX-License-Identifier: GPL-2.0-only
"""The modelled switch's state, as the switch core (model/switch_core.h)
declares it for every model of the driver: its settings (IP175C_STATE_FIELDS)
and its text form (IP175C_FORMAT_<kind>, IP175C_STATE_MII).

    FIELDS            (Field(member, word, kind, power_on), ...), in order
    text(state)       a state table ({"portmask": 7, "vlan": True, "mii":
                      [[1, 4, 0x61]]}; absent keys are power-on) as the
                      models write it
    POWER_ON          text({})

The facts are the compiler's reading of the core (lab.facts); a kind of
setting this module does not know is an error (facts.FactsError), never a
guess.
"""
from collections import namedtuple

from . import facts

Field = namedtuple("Field", "member word kind power_on")


def _is_u32(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 0xffffffff


# kind: (check of a table's value, what it must be, the value its format shows)
KINDS = {
    "HEX32": (_is_u32, "a number from 0 to 0xffffffff", lambda v: v),
    "ON_OFF": (lambda v: isinstance(v, bool), "true or false", lambda v: "on" if v else "off"),
}

_STATE = facts.load()["state"]
for _f in _STATE["fields"]:
    if _f["kind"] not in KINDS:
        raise facts.FactsError("model/switch_core.h: setting %s: kind %s unknown to lab.state"
                               % (_f["word"], _f["kind"]))
FIELDS = tuple(Field(f["member"], f["word"], f["kind"], f["power_on"]) for f in _STATE["fields"])
_FORMATS = {f["word"]: f["format"] for f in _STATE["fields"]}
MII = _STATE["mii"]


def text(state):
    """A state table in the state's text, as the models write it."""
    out = "".join(_FORMATS[f.word] % (f.word, KINDS[f.kind][2](state.get(f.word, f.power_on)))
                  for f in FIELDS)
    return out + "".join(MII["format"] % tuple(t) for t in sorted(state.get("mii", [])))


POWER_ON = text({})
