# SPDX-License-Identifier: GPL-2.0-only
"""The errno names every reader of a fault or a result accepts, and which
errno numbers a fault may inject, as the switch core (model/switch_core.h)
declares them for every model of the driver:

    NAMES              ('EPERM', 'ENOENT', ...), in the core's order
    injectable(n)      a fault may fail a request with errno n
    host_number(name)  the value on this machine (the board's differ)

A core this module cannot read is an error (abi.HeaderError), never a guess.
"""
import errno as _errno
import os
import re

from . import ROOT, c_macros
from .abi import HeaderError

CORE = os.path.join(ROOT, "model", "switch_core.h")


def _read(path=CORE):
    with open(path, encoding="ascii") as f:
        text = f.read()
    rows = c_macros.x_rows(text, "IP175C_ERRNO_NAMES", path)
    if not all(len(r) == 1 and re.fullmatch(r"E[A-Z0-9]+", r[0]) for r in rows):
        raise HeaderError("%s: a row of IP175C_ERRNO_NAMES is not X(ENAME)" % path)
    names = tuple(r[0] for r in rows)
    limits = {key: c_macros.number(text, "IP175C_" + key, path)
              for key in ("ERRNO_MAX", "KERNEL_ERRNO_FIRST", "KERNEL_ERRNO_LAST")}
    for name in names:
        if not hasattr(_errno, name):
            raise HeaderError("%s: %s is no errno of this system" % (path, name))
    return names, limits


NAMES, _LIMITS = _read()


def injectable(n):
    return (1 <= n <= _LIMITS["ERRNO_MAX"]
            and not _LIMITS["KERNEL_ERRNO_FIRST"] <= n <= _LIMITS["KERNEL_ERRNO_LAST"])


def host_number(name):
    return getattr(_errno, name)
