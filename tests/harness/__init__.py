# SPDX-License-Identifier: GPL-2.0-only
"""The test equipment's shared package: what every runner of swadm's tests
holds once.

    harness.abi         request codes, command values and the record's words,
                        read from include/ip175c_ioctl.h
    harness.commands    the tests' one table of swadm's commands: word, match,
                        request, fields read, echoed line, failure line
    harness.texts       the tool's fixed output texts, from that table: the
                        tests' own oracle
    harness.faults      the fault phrases ("no-socket", "fail EIO", ...) and
                        how each driver model is told about them
    harness.rules       what no run may send, whatever the command line
                        (from the command table)
    harness.run         runs a command under one capture mode ("separate",
                        "one-file", "terminal") and compares its streams
    harness.skip        the skip protocol: status 77, a failure in CI
    harness.results     one line per check and the closing "N passed,
                        N failed" of every runner
    harness.netns       the argv prefix of a fresh network namespace
    harness.table       the strict reader of the end-to-end table
                        (tests/e2e/cases.toml), whose schema check and
                        requests by name the board's tables share
    harness.conformance the strict reader of model/conformance.txt
    harness.model       a run against a driver model (swadm-sim or the
                        in-process model) and what the model keeps: its
                        request log and state file
    harness/exec_with.py  run by path: sets up descriptors in the process
                        that becomes the tool

Runners import it normally; ctest puts the folder above this one on
PYTHONPATH for every Python test.
"""
