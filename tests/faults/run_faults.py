#!/usr/bin/env python3
"""Faults that take more than one run or another user: documents that change
between requests, and files the program may not read.

Each case runs the built program like the black-box table does (explicit
environment, fixtures made in a fresh folder) and checks standard output,
standard error and the exit status byte for byte.

    run_faults.py --program build/folia.cgi [--wrapper "valgrind -q"]

Run as root, the permission cases run the program as the user nobody, since
root reads every file; a host without setpriv then skips them (exit 77),
except under CI=true, where that is a failure.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
import cases as table  # noqa: E402
from run_cases import PosixHost  # noqa: E402

from harness.lacking import unavailable  # noqa: E402

HOST = PosixHost()


def expected(pieces):
    return b"".join(piece.data for piece in pieces)


class Runner:
    def __init__(self, program, wrapper, as_user):
        self.program = program
        self.wrapper = wrapper
        self.as_user = as_user  # command prefix that drops root, or []
        self.failed = 0
        self.passed = 0

    def run(self, folder, name, suffix):
        env = dict(table.BASE_ENV)
        env["PATH_TRANSLATED"] = f"{folder}/{name};{suffix}"
        result = subprocess.run([*self.as_user, *self.wrapper, self.program], env=env, cwd=folder,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return result

    def check(self, title, result, stdout, status, stderr=b""):
        problems = []
        if result.stdout != stdout:
            problems.append(("standard output", stdout, result.stdout))
        if result.stderr != stderr:
            problems.append(("standard error", stderr, result.stderr))
        if result.returncode != status & 0xFF:
            problems.append(("exit status", status & 0xFF, result.returncode))
        if problems:
            self.failed += 1
            print(f"FAIL {title}")
            for what, want, got in problems:
                print(f"    {what}:\n      expected {want[:400]!r}\n      actual   {got[:400]!r}")
        else:
            self.passed += 1
            print(f"ok   {title}")


def document(size):
    """A valid document of `size` bytes whose every byte tells its offset
    apart from its neighbours', so that a slice from the wrong place shows."""
    body = bytes((i * 31 + i // 256) % 251 for i in range(size))
    return body[:8] + b"WXRB" + body[12:]


def truncation_cases(runner, folder):
    """A document that shrinks after its size was asked: every span that
    follows holds only bytes that are in the file as it now is."""
    original = document(20012)
    # (new size, span, what the reply must be), each run on a fresh copy of
    # the document after its size was read and it was cut.
    steps = [
        (15000, "bytes=14000-20011", table.octet(original[14000:15000])),  # short body, heap buffer
        (15000, "bytes=14990-15100", table.octet(original[14990:15000])),  # short body, work buffer
        (15000, "bytes=15000-15010", table.octet(b"")),  # at the new end
        (15000, "bytes=16000-20011", table.octet(b"")),  # past the new end
        (12, "bytes=0-20011", table.octet(original[:12])),  # the tag alone is left
        (11, "bytes=0-20011", table.failure(HOST.error("read", None))),  # the tag is cut
        (5, "bytes=0-3", table.failure(HOST.error("read", None))),
        (0, "bytes=0-0", table.failure(HOST.error("read", None))),
    ]
    path = os.path.join(folder, "shrinking")
    for new_size, span, reply in steps:
        with open(path, "wb") as f:
            f.write(original)
        title = f"cut to {new_size} bytes after its size, then {span}"
        before = runner.run(folder, "shrinking", "size")
        if before.stdout != expected(table.octet(len(original).to_bytes(4, "little"))):
            runner.check(title + " (the size before the cut)", before,
                         expected(table.octet(len(original).to_bytes(4, "little"))), 0)
            continue
        os.truncate(path, new_size)
        failed = any(isinstance(p, table.Text) and b"Status: 599" in p.data for p in reply)
        runner.check(title, runner.run(folder, "shrinking", span), expected(reply), table.FAILED if failed else 0)
    # And the size reply follows the cut at once.
    runner.check("the size after the cut", runner.run(folder, "shrinking", "size"),
                 expected(table.octet((0).to_bytes(4, "little"))), 0)


def permission_cases(runner, folder):
    """Files the program's user may not read, and a folder it may not search."""
    guide = document(20012)
    locked = os.path.join(folder, "locked")
    os.mkdir(locked)
    for name, mode in [("unreadable", 0o200), ("readable", 0o644)]:
        with open(os.path.join(locked, name), "wb") as f:
            f.write(guide)
        os.chmod(os.path.join(locked, name), mode)
    os.chmod(locked, 0o755)
    eacces_text = HOST.error("open", "EACCES")
    cases = [
        # A file without read permission is refused by its open, before the
        # tag check; its size needs no read permission.
        ("unreadable", "bytes=0-11", table.failure(eacces_text), table.FAILED),
        ("unreadable", "bytes=0-20011", table.failure(eacces_text), table.FAILED),
        ("unreadable", "size", table.octet(len(guide).to_bytes(4, "little")), 0),
        ("readable", "bytes=0-11", table.octet(guide[:12]), 0),
    ]
    for name, suffix, reply, status in cases:
        runner.check(f"{name} file, {suffix}", runner.run(locked, name, suffix), expected(reply), status)

    # A folder the user may not search: neither open nor stat reach the file.
    os.chmod(locked, 0o700 if runner.as_user else 0o000)
    try:
        runner.check("a folder without search permission, span", runner.run(folder, "locked/readable", "bytes=0-11"),
                     expected(table.failure(HOST.error("open", "EACCES"))), table.FAILED)
        runner.check("a folder without search permission, size", runner.run(folder, "locked/readable", "size"),
                     expected(table.failure(HOST.error("stat", "EACCES"))), table.FAILED)
    finally:
        os.chmod(locked, 0o755)


def drop_root():
    """The command prefix that runs the program as nobody, or None."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--wrapper", default="", help="command line to run the program under")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    wrapper = shlex.split(args.wrapper)

    as_user = []
    if os.geteuid() == 0:
        as_user = drop_root()
        if as_user is None:
            return unavailable("setpriv is missing: cannot run the program as a user that lacks read permission",
                               ["util-linux"])

    plain = Runner(program, wrapper, [])
    dropped = Runner(program, wrapper, as_user)
    with tempfile.TemporaryDirectory(prefix="folia-faults-") as folder:
        # The user nobody must reach the fixtures and the program.
        os.chmod(folder, 0o755)
        truncation_cases(plain, folder)
        permission_cases(dropped, folder)
    passed = plain.passed + dropped.passed
    failed = plain.failed + dropped.failed
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
