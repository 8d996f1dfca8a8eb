# SPDX-License-Identifier: GPL-2.0-only
"""The lab's facts and the runners' shared plumbing: what every piece of
swadm's test equipment (the runners, the driver models' generated headers,
the board, the bench, the fuzzers) holds once.

The facts:
    lab.facts       the facts of the C headers as the compiler reads them
                    (lab/facts.c): the one reader of C
    lab.abi         request codes, command values and the record's words
                    of include/ip175c_ioctl.h
    lab.commands    the one table of swadm's commands: word, match, request,
                    fields read, echoed line, failure line; the requests
                    swadm sends
    lab.texts       the tool's fixed output texts, from that table: the
                    tests' own oracle
    lab.faults      the fault phrases ("no-socket", "fail EIO", ...) and how
                    each driver model is told about them
    lab.errnos      the errno names every reader accepts (model/switch_core.h)
    lab.state       the switch's settings and the state's text
                    (model/switch_core.h)
    lab.rules       what no run may send, whatever the command line (from
                    the command table)
    lab.conformance the strict reader of model/conformance.txt
    lab.c_header    the C++ view of the command table, texts and rules
    lab.package_files  the strict reader of packaging/buildroot's files and
                    of the one upstream version (CMakeLists.txt, swadm.mk,
                    debian/changelog)

The plumbing:
    lab.run         runs a command under one capture mode ("separate",
                    "one-file", "terminal") and compares its streams
    lab.skip        the skip protocol: status 77, a failure in CI
    lab.results     one line per check and the closing "N passed, N failed"
                    of every runner
    lab.netns       the argv prefix of a fresh network namespace
    lab.table       the table of command lines (tests/e2e/cases.toml):
                    its rows as frozen dataclasses, their one reader, and
                    the one comparator of a run with what a row expects
    lab.model       a run against a driver model (swadm-sim or the
                    in-process model) and what the model keeps: its request
                    log and state file
    lab/exec_with.py  run by path: sets up descriptors in the process that
                    becomes the tool

The checkout's root is the one import path: ctest's environment (and each
script that runs a Python runner) puts it on PYTHONPATH, so runners import
`lab`, and `board` for the emulated board, without touching sys.path.
"""

import os

# The checkout this package belongs to.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
