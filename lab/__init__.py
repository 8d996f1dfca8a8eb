# SPDX-License-Identifier: GPL-2.0-only
"""The lab: what swadm's test equipment knows once (each module's own
docstring says what it holds) and the plumbing its runners share. The
checkout's root is the one import path (PYTHONPATH), as ctest sets it."""

import os

# The checkout this package belongs to.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_output(path, text):
    """A build step's output file, whole or not at all: written beside it,
    then renamed over it, so that a failed step leaves no half file that
    make would take as up to date."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, path)
