"""Runs Python unittest names the way CTest should count them.

    python3 run_unittest.py NAME...   (from the folder that holds the modules)

Each test's line as unittest prints it, then one line per skipped test with
its reason ("skipped <test>: <reason>") and a closing count. The exit status
is 1 when a test failed or none ran, 77 when any test was skipped (CTest's
SKIP_RETURN_CODE: a test entry holding a skip is never reported as passed),
0 when every test ran and passed.
"""

import os
import sys
import unittest

SKIPPED = 77


def run(names, module=None):
    """Runs `names` (dotted, relative to `module` when given) and returns the
    exit status described above."""
    loader = unittest.defaultTestLoader
    if module is not None:
        suite = (loader.loadTestsFromNames(names, module) if names
                 else loader.loadTestsFromModule(module))
    else:
        suite = loader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    sys.stdout.flush()
    return report(result)


def report(result):
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    for test, reason in result.skipped:
        print("skipped %s: %s" % (test.id(), reason))
    # A skip inside a subTest still counts its test as run; passed is what
    # ran to its end with no skip, failure or error anywhere in it.
    touched = {getattr(t, "test_case", t).id()
               for t, _ in result.failures + result.errors + result.skipped}
    passed = max(result.testsRun - len(touched), 0)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    sys.stdout.flush()
    if failed or result.testsRun == 0:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    # The modules named are in the working directory, beside their harness.
    sys.path.insert(0, os.getcwd())
    if len(sys.argv) < 2:
        sys.exit("usage: run_unittest.py NAME...")
    sys.exit(run(sys.argv[1:]))
