#!/usr/bin/env python3
"""Runs the black-box table of cases.py against a built folia.cgi.

Every case runs the program with an explicit environment (nothing inherited),
in a fresh fixture folder made at test time, and compares standard output,
standard error and the exit status byte for byte.

    run_cases.py --program build/folia.cgi [--wrapper "valgrind -q"] [--skip NEED] [--only TEXT]
"""

import argparse
import errno
import os
import resource
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases as table  # noqa: E402


class PosixHost:
    """Error texts and output forms of the host the program runs on."""

    name = "posix"
    unsupported = ()

    def error(self, operation, error_name):
        # No error name: the failure follows a call that set no errno, so the
        # text carries the current one, 0 at that point of a run.
        number = 0 if error_name is None else getattr(errno, error_name)
        return f"{operation}: Error {number} ({os.strerror(number)})"

    def render(self, pieces):
        return b"".join(piece.data for piece in pieces)

    def exit_status(self, status):
        return status & 0xFF

    def command(self, wrapper, program, args):
        return [*wrapper, program, *args]

    def program_path(self, program):
        return program

    def path_in_program(self, path):
        return path


def make_sparse(path):
    with open(path, "wb") as f:
        f.write(b"\x00" * 8 + b"WXRB")
        f.seek(table.SPARSE_MARK_OFFSET)
        f.write(b"END\n")
        f.truncate(table.SPARSE_SIZE)


def make_deep_folder(root):
    """A current directory longer than the work buffer: made one step at a
    time, since no single path call takes a name that long."""
    fd = os.open(root, os.O_RDONLY)
    length = len(root)
    while length <= 9000:
        name = "d" * 200
        os.mkdir(name, dir_fd=fd)
        next_fd = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
        length += 201
    return fd


def run_case(case, host, args, folder, program):
    env = dict(table.BASE_ENV) if case.base else {}
    env.update(case.env)
    env = {k: v.replace("{dir}", host.path_in_program(folder)) for k, v in env.items() if v is not None}

    stdout_target = subprocess.PIPE
    preexec = None
    opened = []
    if "closed-pipe" in case.needs:
        read_end, write_end = os.pipe()
        os.close(read_end)
        stdout_target = write_end
        opened.append(write_end)
    elif "dev-full" in case.needs:
        stdout_target = os.open("/dev/full", os.O_WRONLY)
        opened.append(stdout_target)
    if "rlimit" in case.needs:
        preexec = lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    if "deep-cwd" in case.needs:
        deep = make_deep_folder(folder)
        opened.append(deep)
        preexec = lambda: os.fchdir(deep)

    try:
        result = subprocess.run(host.command(args.wrapper, program, case.args), env=env, cwd=folder,
                                stdin=subprocess.DEVNULL, stdout=stdout_target, stderr=subprocess.PIPE,
                                preexec_fn=preexec, timeout=60)
    finally:
        for fd in opened:
            os.close(fd)

    def expect(pieces):
        data = host.render(pieces)
        data = data.replace(b"{dir}", host.path_in_program(folder).encode())
        return data.replace(b"{program}", host.program_path(program).encode())

    problems = []
    if case.stdout is not None and result.stdout != expect(case.stdout):
        problems.append(("standard output", expect(case.stdout), result.stdout))
    if result.stderr != expect(case.stderr):
        problems.append(("standard error", expect(case.stderr), result.stderr))
    if result.returncode != host.exit_status(case.status):
        problems.append(("exit status", host.exit_status(case.status), result.returncode))
    return problems


def show(value):
    text = repr(value)
    return text if len(text) <= 600 else text[:600] + "..."


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--wrapper", default="", help="command line to run the program under")
    parser.add_argument("--skip", action="append", default=[], help="leave out cases that need this")
    parser.add_argument("--only", default="", help="run only cases whose name holds this text")
    args = parser.parse_args()
    args.wrapper = shlex.split(args.wrapper)

    host = PosixHost()
    program = os.path.abspath(args.program)
    skipped_needs = set(args.skip) | set(host.unsupported)
    if args.wrapper:
        # A wrapper such as valgrind reserves address space of its own.
        skipped_needs.add("rlimit")

    with tempfile.TemporaryDirectory(prefix="folia-cases-") as folder:
        fixtures = table.make_fixtures()
        for name, data in fixtures.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(folder, "folder"))
        cases = table.build_cases(host, fixtures)
        if "sparse" not in skipped_needs and any("sparse" in c.needs for c in cases):
            make_sparse(os.path.join(folder, "sparse"))

        passed = failed = skipped = 0
        for case in cases:
            if args.only not in case.name:
                continue
            if skipped_needs & set(case.needs):
                skipped += 1
                print(f"skip {case.name} (needs {', '.join(sorted(skipped_needs & set(case.needs)))})")
                continue
            problems = run_case(case, host, args, folder, program)
            if problems:
                failed += 1
                print(f"FAIL {case.name}")
                for what, want, got in problems:
                    print(f"    {what}:\n      expected {show(want)}\n      actual   {show(got)}")
            else:
                passed += 1
                print(f"ok   {case.name}")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
