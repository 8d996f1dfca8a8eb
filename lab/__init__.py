# SPDX-License-Identifier: GPL-2.0-only
"""The lab: what swadm's test equipment knows once (each module's own
docstring says what it holds) and the plumbing its runners share. The
checkout's root is the one import path (PYTHONPATH), as ctest sets it."""

import os

# The checkout this package belongs to.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
