# SPDX-License-Identifier: GPL-2.0-only
"""The errno names every reader of a fault or a result accepts, and which
errno numbers a fault may inject, as the switch core (model/switch_core.h)
declares them for every model of the driver, from the compiler's reading of
it (lab.facts):

    NAMES              ('EPERM', 'ENOENT', ...), in the core's order
    injectable(n)      a fault may fail a request with errno n
    host_number(name)  the value on this machine, from its <errno.h> (the
                       board's differ)
"""
from . import facts

_ERRNOS = facts.load()["errnos"]
_NUMBERS = dict(_ERRNOS["names"])
NAMES = tuple(_NUMBERS)


def injectable(n):
    return (1 <= n <= _ERRNOS["max"]
            and not _ERRNOS["kernel_first"] <= n <= _ERRNOS["kernel_last"])


def host_number(name):
    return _NUMBERS[name]
