# SPDX-License-Identifier: GPL-2.0-only
"""How every runner reports: one line per check, and one closing line that
scripts/test and ctest's pass expressions read.

    check(title, problems)  prints "ok   title", or "FAIL title" and each
                            problem indented; counts it; True if it passed
    Failure                 what one step of a check found wrong, raised
    attempt(title, function, *args)
                            runs function(*args) as one check: a Failure
                            it raises is its problem, what it returns is
                            said after the title; True if it passed
    unavailable(title, why) a check that cannot be set up here: a failure
                            in CI (SWADM_NO_SKIP=1), "SKIP title: why"
                            and counted as skipped elsewhere
    close()                 prints "N passed, N failed" (", N skipped"
                            after it when a check was) and returns the
                            exit status: 0 when nothing failed, else 1
    unittest_main()         runs the calling module's unittest tests and
                            closes the same way (a test with failing
                            subtests counts once)

The counts are the process's own: one runner, one closing line.
"""
import sys
import unittest

from .skip import in_ci

_counts = {"passed": 0, "failed": 0, "skipped": 0}


def check(title, problems):
    problems = list(problems)
    print("%-4s %s" % ("ok" if not problems else "FAIL", title))
    for p in problems:
        print("     " + str(p))
    _counts["failed" if problems else "passed"] += 1
    sys.stdout.flush()
    return not problems


class Failure(Exception):
    pass


def attempt(title, function, *args):
    try:
        detail = function(*args)
    except Failure as failure:
        return check(title, [str(failure)])
    return check(title + (": %s" % detail if detail else ""), [])


def unavailable(title, why):
    if in_ci():
        return check(title, ["cannot be set up here (%s); SWADM_NO_SKIP=1" % why])
    print("SKIP %s: %s" % (title, why), flush=True)
    _counts["skipped"] += 1
    return True


def close():
    skipped = ", %d skipped" % _counts["skipped"] if _counts["skipped"] else ""
    print("%d passed, %d failed%s" % (_counts["passed"], _counts["failed"], skipped), flush=True)
    return 1 if _counts["failed"] else 0


def unittest_main(module="__main__"):
    """Runs the tests of module (verbose, on stderr), counts them, and exits
    with close()'s status."""
    tests = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[module])
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=2).run(tests)
    bad = {getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors}
    bad |= {t.id() for t in result.unexpectedSuccesses}
    _counts["failed"] += len(bad)
    _counts["passed"] += result.testsRun - len(bad)
    sys.exit(close())
