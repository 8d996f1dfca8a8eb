# SPDX-License-Identifier: GPL-2.0-only
"""Another local user, for the checks that a root run must hold against
one (its links, its folders, its locks): the user nobody, through
util-linux's setpriv.

    NOBODY          nobody's user and group id
    prefix()        the argv prefix that runs a command as nobody, or None
                    where this run cannot (not root, or no setpriv)
"""
import os
import shutil

NOBODY = 65534


def prefix():
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
