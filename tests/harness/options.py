"""The table suites' options as a case or a collection reads them from
pytest's configuration (tests/conftest.py declares them)."""

import os
import shlex

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Where the program is looked for without --program: the tests preset's
# tree, then the README's build.
DEFAULT_PROGRAMS = ["build-tests/folia.cgi", "build/folia.cgi"]

# What a wrapper such as valgrind makes meaningless.
WRAPPED = {
    "rlimit": "a wrapper such as valgrind reserves address space of its own",
    "strace": "strace would count the wrapper's calls as well",
    "bigmem": "a wrapper such as valgrind doubles the memory of a 2 GiB span",
    "memory": "a wrapper such as valgrind holds memory of its own",
    "landlock": "a wrapper such as valgrind does not know Landlock's system calls",
}


def program(config):
    """The program under test, as an absolute path."""
    given = config.getoption("--program")
    if given:
        return os.path.abspath(given)
    for candidate in DEFAULT_PROGRAMS:
        path = os.path.join(SOURCE, candidate)
        if os.path.exists(path):
            return path
    raise pytest.UsageError(f"no --program given and none of {', '.join(DEFAULT_PROGRAMS)} is built: "
                            "run the README's build command first, or name the program")


def wrapper(config):
    """The --wrapper command line as a list."""
    return shlex.split(config.getoption("--wrapper"))


def left_out(config):
    """The needs left out of this run, each with its reason."""
    reasons = dict(WRAPPED) if wrapper(config) else {}
    for skip in config.getoption("--skip"):
        need, _, reason = skip.partition("=")
        reasons[need] = reason or "left out on request"
    return reasons


def storage(config):
    """The test storage program: --storage, else test_storage in the
    tests preset's tree, then beside a Linux program; None when none is
    found."""
    given = config.getoption("--storage")
    if given:
        return os.path.abspath(given)
    candidates = [os.path.join(SOURCE, "build-tests", "test_storage")]
    if config.getoption("--program"):
        candidates.insert(0, os.path.join(os.path.dirname(os.path.abspath(config.getoption("--program"))),
                                          "test_storage"))
    return next((path for path in candidates if os.path.exists(path)), None)
