"""The program's fixed texts as the suites expect them: the usage text, the
messages of its failures, the form of a failed system call, and the version
it was built with."""

import errno
import os
import re

# The version of debian/changelog's first entry, which the build gives the
# program, its man page and the package.
CHANGELOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian", "changelog")
with open(CHANGELOG, encoding="utf-8") as _changelog:
    VERSION = re.match(r"folia-cgi \(([^)]+)\)", _changelog.readline()).group(1)

USAGE = "usage: folia.cgi/<filename>[;size|bytes=<startOffset>-<endOffset>]"
# The variables the program requires after PATH_TRANSLATED, in the order it
# checks them.
REQUIRED = ("PATH_INFO", "SERVER_NAME", "SERVER_PORT", "SCRIPT_NAME")


def required(variable):
    return f"required environment variable {variable} not defined"


def error(operation, error_name):
    """A failed call's message on this host: "open: Error 2 (No such file or
    directory)". No error name: the call set no errno, and the text carries
    the current one, 0 at that point of a run."""
    number = 0 if error_name is None else getattr(errno, error_name)
    return f"{operation}: Error {number} ({os.strerror(number)})"


# Every message the program can fail with: fixed texts, or a system call's
# name with an error number and the system's text for it. None of them has
# room for a byte of the request.
MESSAGE = re.compile(
    "(" + re.escape(USAGE)
    + r"|required environment variable (" + "|".join(REQUIRED) + ") not defined"
    r"|invalid request|invalid length|memory allocation failed|not a Lamina file"
    r"|(open|lseek|read|stat): Error -?\d+ \([A-Za-z ,']+\))")
