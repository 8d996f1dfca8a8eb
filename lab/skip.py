# SPDX-License-Identifier: GPL-2.0-only
"""The skip protocol of every runner.

A runner that cannot set up what it needs here (a network namespace, an
emulator, the supervisor's seccomp filter, the board) calls skip(why): it
prints "SKIP: why" and exits with STATUS (77), which ctest reports as
skipped (SKIP_RETURN_CODE). In CI, SWADM_NO_SKIP=1 is set and the same call
exits 1 instead, so CI never passes a test that did not run.
"""
import os
import sys

STATUS = 77


def in_ci():
    return os.environ.get("SWADM_NO_SKIP") == "1"


def status():
    """The exit status a skip ends with here."""
    return 1 if in_ci() else STATUS


def skip(why):
    """Says why and exits with the skip status (1 in CI)."""
    print("SKIP: " + why + (" (SWADM_NO_SKIP=1: a failure)" if in_ci() else ""), flush=True)
    sys.exit(status())
