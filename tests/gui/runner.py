"""Runs a folder of tests on a private virtual desktop: one shared desktop, a line per test with its time."""

import argparse
import os
import signal
import sys
import time
import unittest

import guitest
import harness


class Result(unittest.TextTestResult):
    """Prints each test with its time and keeps one outcome per test."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.outcomes = {}
        self._started = 0.0

    def startTest(self, test):
        self._started = time.monotonic()
        self.outcomes[test.id()] = "passed"
        self.stream.write(f"{test.id().split('.', 1)[-1]} ... ")
        self.stream.flush()
        unittest.TestResult.startTest(self, test)

    def stopTest(self, test):
        unittest.TestResult.stopTest(self, test)
        self.stream.write(f"{self.outcomes[test.id()]} ({time.monotonic() - self._started:.1f} s)\n")
        self.stream.flush()

    def _mark(self, test, outcome):
        test = getattr(test, "test_case", test)
        if self.outcomes.get(test.id()) != "failed":
            self.outcomes[test.id()] = outcome

    def addFailure(self, test, err):
        unittest.TestResult.addFailure(self, test, err)
        self._mark(test, "failed")

    def addError(self, test, err):
        unittest.TestResult.addError(self, test, err)
        self._mark(test, "failed")

    def addSubTest(self, test, subtest, err):
        unittest.TestResult.addSubTest(self, test, subtest, err)
        if err is not None:
            self._mark(test, "failed")

    def addSkip(self, test, reason):
        unittest.TestResult.addSkip(self, test, reason)
        if getattr(test, "test_case", None) is None:
            self._mark(test, "skipped")

    def addSuccess(self, test):
        unittest.TestResult.addSuccess(self, test)


def tests_matching(suite, patterns):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from tests_matching(item, patterns)
        elif not patterns or any(p in item.id() for p in patterns):
            yield item


def main(folder, label, skip_reason=None, finish=None):
    """Runs the test_*.py files of folder; skip_reason() may name why nothing can run here (exit 77), finish() runs
    after the tests, before the desktop is taken down."""
    parser = argparse.ArgumentParser(description=f"Runs the {label} tests.")
    parser.add_argument("-k", action="append", default=[], metavar="TEXT",
                        help="run only tests whose name holds TEXT (may be repeated)")
    args = parser.parse_args()

    binary = guitest.binary()
    if not os.access(binary, os.X_OK):
        print(f"{label} tests: no client program at {binary} (build it, or set SORVANE_BIN)", file=sys.stderr)
        return 1
    missing = harness.missing_tools()
    if missing:
        print(f"{label} tests: missing Debian packages: {' '.join(missing)} (scripts/install-deps installs them)",
              file=sys.stderr)
        return 1

    reason = skip_reason() if skip_reason else None
    if reason:
        print(f"{label} tests skipped: {reason}")
        return 77

    loaded = unittest.defaultTestLoader.discover(str(folder), pattern="test_*.py", top_level_dir=str(folder))
    if loaded.countTestCases() == 0 or unittest.defaultTestLoader.errors:
        for error in unittest.defaultTestLoader.errors:
            print(error, file=sys.stderr)
        return 1
    suite = unittest.TestSuite(tests_matching(loaded, args.k))
    if suite.countTestCases() == 0:
        print(f"{label} tests: no test matches", file=sys.stderr)
        return 1

    # A runner told to stop still takes its desktop down.
    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)

    print(f"{label} tests: client {binary}")
    started = time.monotonic()
    runner = unittest.TextTestRunner(stream=sys.stdout, resultclass=Result, verbosity=0)
    try:
        result = runner.run(suite)
        shots = guitest.shared_desktop().screenshots if guitest._desktop else None
    finally:
        try:
            if finish:
                finish()
        finally:
            guitest.close_desktop()

    counts = {k: list(result.outcomes.values()).count(k) for k in ("passed", "failed", "skipped")}
    if shots:
        print(f"screenshots: {shots}")
    print(f"{label} tests took {time.monotonic() - started:.0f} s")
    print(f"{counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return 0 if counts["failed"] == 0 and counts["passed"] > 0 else 1


