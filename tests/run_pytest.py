#!/usr/bin/env python3
"""Runs a table suite under pytest as one ctest test:

    run_pytest.py --name NAME --reports DIR [PYTEST ARGUMENTS...]

Each case is listed with its outcome; the JUnit report is DIR/NAME.xml, and
the suite's last failures are kept in DIR/NAME.cache, so that

    python3 -m pytest -o cache_dir=DIR/NAME.cache --lf [the same arguments]

runs again just the cases that failed. Without pytest, or when every case
was a skip, the exit status is ctest's skip (77), except under CI=true,
where that is a failure.
"""

import argparse
import os
import sys

from harness.lacking import unavailable


class Outcomes:
    """Counts the cases' outcomes, for a run whose every case was a skip."""

    def __init__(self):
        self.ran = 0
        self.skipped = 0

    def pytest_runtest_logreport(self, report):
        if report.when == "call" or report.skipped:
            self.ran += 1
            self.skipped += report.skipped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True)
    parser.add_argument("--reports", required=True)
    args, rest = parser.parse_known_args()
    try:
        import pytest
    except ImportError:
        return unavailable(f"{args.name}: pytest is missing for {sys.executable}", ["python3-pytest"])
    os.makedirs(args.reports, exist_ok=True)
    outcomes = Outcomes()
    status = pytest.main(["-v", f"--junitxml={os.path.join(args.reports, args.name + '.xml')}",
                          "-o", f"cache_dir={os.path.join(args.reports, args.name + '.cache')}", *rest],
                         plugins=[outcomes])
    if status == 0 and outcomes.ran and outcomes.skipped == outcomes.ran:
        return unavailable(f"{args.name}: every case was a skip")
    return status


if __name__ == "__main__":
    sys.exit(main())
