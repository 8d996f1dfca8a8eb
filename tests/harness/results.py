# SPDX-License-Identifier: GPL-2.0-only
"""How every runner reports: one line per check, and one closing line that
scripts/test and ctest's pass expressions read.

    check(title, problems)  prints "ok   title", or "FAIL title" and each
                            problem indented; counts it; True if it passed
    close()                 prints "N passed, N failed" and returns the
                            exit status: 0 when nothing failed, else 1
    unittest_main()         runs the calling module's unittest tests and
                            closes the same way (a test with failing
                            subtests counts once)

The counts are the process's own: one runner, one closing line.
"""
import sys
import unittest

_counts = {"passed": 0, "failed": 0}


def check(title, problems):
    problems = list(problems)
    print("%-4s %s" % ("ok" if not problems else "FAIL", title))
    for p in problems:
        print("     " + str(p))
    _counts["failed" if problems else "passed"] += 1
    sys.stdout.flush()
    return not problems


def close():
    print("%d passed, %d failed" % (_counts["passed"], _counts["failed"]), flush=True)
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
