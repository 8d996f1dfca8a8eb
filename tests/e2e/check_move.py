#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Shows that every case of the old JSON table is still checked by
cases.toml: for each old case, the new expectation that runs the same
command line in the same driver mode (so through the same vias) and checks
at least the same things with the same values.

    check_move.py OLD.json [NEW.toml]

The old table is no longer in the tree; take it from the commit before it
went:

    git show d9c6e49:tests/e2e/cases.json >/tmp/cases.json
    PYTHONPATH=tests tests/e2e/check_move.py /tmp/cases.json

The old table gave each case "args", "driver" ("none", the default, or
"model"), "status", "stdout", "stderr", optionally "merged" (both streams
in one file) and "terminal"; a model case also "model" (its faults:
socket_fails, fail_errno, answer, and before), "requests" and optionally
"state_after". A "none" case ran through netns, veth and qemu and on the
board's failing modes; a "model" case through sim and inproc and on the
board's answering driver. Exit status 0 when every old case is matched.
"""
import json
import sys

from harness import model, table
from run_table import FAILING_VIAS  # this folder's runner

# The vias each driver mode runs through, then and now (tests/e2e/run_table.py).
OLD_VIAS = {"none": {"netns", "veth", "qemu"}, "model": {"sim", "inproc"}}


def old_fault(case):
    """The old case's fault as a phrase, and its earlier runs."""
    m = case.get("model", {})
    phrases = []
    if m.get("socket_fails"):
        phrases.append("no-socket")
    if "fail_errno" in m:
        phrases.append("fail %s" % m["fail_errno"])
    if "answer" in m:
        phrases.append("answer %d" % m["answer"])
    unknown = set(m) - {"socket_fails", "fail_errno", "answer", "before"}
    if len(phrases) > 1 or unknown:
        raise SystemExit("old case %r: faults this script does not know: %r" % (case["name"], m))
    return (phrases[0] if phrases else "None"), m.get("before", [])


def differences(old, exp):
    """What the new expectation does not check as the old case did."""
    found = []
    for old_key, new_key in (("status", "status"), ("stdout", "stdout"), ("stderr", "stderr"),
                             ("merged", "one_file"), ("terminal", "terminal")):
        if old_key in old and exp.expected.get(new_key) != old[old_key]:
            found.append("%s %r, now %r" % (old_key, old[old_key], exp.expected.get(new_key)))
    if old.get("driver", "none") == "model":
        if exp.requests != old["requests"]:
            found.append("requests %r, now %r" % (old["requests"], exp.requests))
        if "state_after" in old and exp.state != old["state_after"]:
            found.append("state %r, now %r" % (old["state_after"], exp.state))
    return found


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        old_cases = json.load(f)
    cases = table.load(sys.argv[2] if len(sys.argv) == 3 else table.TABLE)
    vias = {"none": set(FAILING_VIAS), "model": set(model.VIAS)}
    missing = 0
    for mode, old_set in OLD_VIAS.items():
        if not old_set <= vias[mode]:
            print("MISSING vias for %s: %s" % (mode, ", ".join(sorted(old_set - vias[mode]))))
            missing += 1
    for old in old_cases:
        mode = old.get("driver", "none")
        fault, before = old_fault(old) if mode == "model" else ("None", [])
        candidates = [(c, e) for c, e in table.expectations(cases, mode)
                      if c.args == old["args"] and str(e.fault) == fault and e.before == before]
        matched = [e for c, e in candidates if not differences(old, e)]
        if matched:
            print("ok   %-60s -> %s" % (old["name"], matched[0].title))
            continue
        missing += 1
        print("MISSING %s (%s, %s, before %r)" % (old["name"], mode, fault, before))
        for c, e in candidates:
            for d in differences(old, e):
                print("     %s: %s" % (e.title, d))
    print("%d of %d old cases not checked by the new table" % (missing, len(old_cases)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
