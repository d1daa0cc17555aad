"""What a suite does when this machine lacks a tool it needs: a skip that
ctest counts (exit 77) on a developer's machine, and a failure under CI=true,
where every suite must run."""

import os

SKIP = 77


def unavailable(what, packages=()):
    """Reports the lack and gives the suite's exit status."""
    if packages:
        what += f"; install with: apt-get install -y {' '.join(sorted(set(packages)))}"
    if os.environ.get("CI") == "true":
        print(f"FAIL: {what}")
        return 1
    print(f"SKIPPED: {what}")
    return SKIP
