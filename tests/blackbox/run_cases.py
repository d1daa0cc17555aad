#!/usr/bin/env python3
"""Runs a table of cases.py against a built folia.cgi.

Every case runs the program with an explicit environment (nothing inherited),
in a fresh fixture folder made at test time, and compares standard output,
standard error and the exit status byte for byte.

    run_cases.py --program build/folia.cgi [--table blackbox|faults] [--wrapper "valgrind -q"]
                 [--skip NEED[=REASON]] [--only TEXT] [--jobs N]
    run_cases.py --host windows --program build-win32/folia.cgi.exe [--holder build-win32/hold_open.exe]
    run_cases.py --host fastcgi --program build/folia.cgi [--wrapper "valgrind -q"]

On the POSIX host the cases run --jobs at a time (default: one per core),
but for those that set the process's limits or current directory or take
gigabytes of memory: those run one by one after the others.

Run as root, the cases that name a user run as that user (through setpriv),
since root reads every file; a host without setpriv then skips the table
(exit 77), except under CI=true, where that is a failure.

With --host fastcgi the program runs as one FastCGI responder for the whole
table and every case is a request through cgi-fcgi; the rows that depend on
the process (its arguments, current directory, standard output, limits) are
skipped with their reason, and the run ends with a check of the responder
itself: the same process throughout, the same descriptors, exit 0 on SIGTERM.
"""

import argparse
import concurrent.futures
import contextlib
import os
import pwd
import re
import resource
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

import cases as table
from harness import fastcgi_client, texts
from harness.lacking import unavailable
from harness.processes import available_memory, machine_lock


# The 2 GiB reply, its expectation and the program's buffer at once.
BIG_MEMORY = 7 << 30
BIG_MEMORY_REASON = "less than 7 GiB of memory available"
# Needs of the cases that run alone: a limit or a current directory is set
# in the child between fork and exec (which threads make unsafe), and two
# allocations of 2 GiB at once may not fit.
SERIAL_NEEDS = {"rlimit", "deep-cwd", "bigalloc", "bigmem"}
# A case of gigabytes holds this machine lock while it runs: one such case at
# a time on the machine, whichever suite or build tree it belongs to, so that
# suites run side by side do not together exhaust the memory.
BIG_MEMORY_LOCK = "folia-tests-big-memory"


class PosixHost:
    """Error texts and output forms of the host the program runs on."""

    name = "posix"
    # Whether cases may run at once: each is a process of its own.
    concurrent = True
    # Needs this host cannot give, each with the reason printed for its skip.
    unsupported = {
        "held-open": "POSIX has no share modes: another process's open never keeps a reader out",
    }
    # Needs that this host meets whatever the machine: no case is left out
    # for them.
    met = frozenset()

    def __init__(self):
        self.unsupported = dict(self.unsupported)
        if shutil.which("strace") is None:
            self.unsupported["strace"] = "strace is missing; install with: apt-get install -y strace"
        if available_memory() < BIG_MEMORY:
            self.unsupported["bigmem"] = BIG_MEMORY_REASON

    def error(self, operation, error_name):
        return texts.error(operation, error_name)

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

    def environment(self, env):
        return env

    def limit_address_space(self):
        """A preexec function that leaves too little address space for a
        span of 2 GiB."""
        return lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    def hold_open(self, path):
        raise NotImplementedError("no share modes on POSIX")

    def start(self, folder, program, wrapper):
        pass

    def after_case(self):
        pass

    def stop(self):
        """The problems of the whole run, beside those of its cases."""
        return []


class WindowsHost(PosixHost):
    """A mingw-w64 build run under Wine: wine for a 32-bit program, wine64
    for a 64-bit one, with one persistent wineserver and a prefix of its own
    in a temporary folder for the whole table."""

    name = "windows"
    # One wineserver serves the whole table.
    concurrent = False

    # errno numbers of msvcrt (the C runtime mingw-w64 links) and the texts
    # its strerror gives under Wine, as a probe program printed them there.
    # Wine's msvcrt passes the host C library's texts through, so for 0 it
    # says "Success" where Windows itself says "No error".
    ERRORS = {
        None: (0, "Success"),
        "ENOENT": (2, "No such file or directory"),
        "EACCES": (13, "Permission denied"),
        "EISDIR": (21, "Is a directory"),
        "EINVAL": (22, "Invalid argument"),
        "ENOSPC": (28, "No space left on device"),
        "EPIPE": (32, "Broken pipe"),
    }

    def __init__(self, program, wine=None, holder=None):
        self.bits = pe_bits(program)
        loader = "wine" if self.bits == 32 else "wine64"
        self.wine = wine or shutil.which(loader, path="/usr/lib/wine:" + os.environ.get("PATH", ""))
        if not self.wine:
            raise SystemExit(f"no {loader} found for a {self.bits}-bit program")
        self.holder = holder
        self.prefix = None
        self.unsupported = {
            "strace": "strace cannot follow a program under Wine",
            "posix": "a folder fails at its open on Windows (EACCES), not at its read",
            "trailing-dots": "Windows drops the dots that end a file name",
            "epipe": "the errno of a write to a reader that has gone is Wine's own mapping (EINVAL), not EPIPE",
            "deep-cwd": "a program without a long-path manifest cannot stand in a folder past MAX_PATH (260), "
                        "far below the work buffer",
            "other-user": "Wine runs the program as the user that starts it",
        }
        if self.bits == 32:
            # The 2 GiB of user address space is the limit, with no rlimit.
            self.unsupported["bigalloc"] = "a 32-bit process has no free block of 2 GiB"
        else:
            self.unsupported["rlimit"] = "an address-space limit stops Wine itself, not the allocation"
        if not holder:
            self.unsupported["held-open"] = "no holder program given (--holder)"
        if available_memory() < BIG_MEMORY:
            self.unsupported["bigmem"] = BIG_MEMORY_REASON

    def error(self, operation, error_name):
        if error_name not in self.ERRORS:
            raise SystemExit(f"no msvcrt errno known for {error_name}: add it to WindowsHost.ERRORS, "
                             "with the text that strerror gives under Wine")
        number, text = self.ERRORS[error_name]
        return f"{operation}: Error {number} ({text})"

    def render(self, pieces):
        # Text mode writes every "\n" as "\r\n"; the body after the switch to
        # binary mode leaves as it is.
        return b"".join(p.data.replace(b"\n", b"\r\n") if isinstance(p, table.Text) else p.data
                        for p in pieces)

    def exit_status(self, status):
        # exit(-1) is the Windows exit code 0xFFFFFFFF; Wine hands its low
        # byte to the POSIX parent.
        return status & 0xFF

    def command(self, wrapper, program, args):
        return [*wrapper, self.wine, program, *args]

    def program_path(self, program):
        return self.path_in_program(program)

    def path_in_program(self, path):
        # Wine's drive Z: is the POSIX root.
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def wine_environment(self):
        return {"WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "WINEARCH": f"win{self.bits}",
                "WINEDLLOVERRIDES": "mscoree,mshtml=", "HOME": self.prefix, "PATH": os.environ.get("PATH", "")}

    def environment(self, env):
        return {**env, **self.wine_environment()}

    def limit_address_space(self):
        return None

    def hold_open(self, path):
        return HeldOpen([self.wine, self.holder, self.path_in_program(path)], self.wine_environment())

    def start(self, folder, program, wrapper):
        self.prefix = tempfile.mkdtemp(prefix=f"folia-wine{self.bits}-")
        env = self.wine_environment()
        # One server for the whole table, so that each case costs a start of
        # the program only, not of Wine. It stays up through idle gaps of up
        # to two minutes, and ends by itself if the runner dies before stop().
        subprocess.run(["wineserver", "-p120"], env=env, check=True, timeout=60)
        subprocess.run([self.wine, "wineboot", "--init"], env=env, check=True, timeout=300,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.prefix is None:
            return []
        env = self.wine_environment()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.prefix = None
        return []


class FastCgiHost(PosixHost):
    """The POSIX program started as a FastCGI responder, the way process
    managers start it: one process for the whole table, its listening unix
    socket as standard input, the fixture folder as its current directory and
    its path as its only argument. Each case is one request through libfcgi's
    client cgi-fcgi, whose environment becomes the request's parameters and
    whose exit status is the request's application status."""

    name = "fastcgi"
    # One responder answers the requests, one at a time.
    concurrent = False
    # A span larger than the kept buffer goes to the client in pieces: the
    # responder never asks for a block of the span's size, so the largest
    # length allowed needs no 2 GiB of free address space (in a 32-bit
    # process, say).
    met = frozenset({"bigalloc"})

    def __init__(self, client):
        super().__init__()
        self.client = client
        self.unsupported.update({
            "args": "the argument list is the responder's own, given when it starts",
            "deep-cwd": "the current directory is the responder's own, set when it starts",
            "closed-pipe": "a reply travels in records to the client, not to the process's standard output",
            "dev-full": "a reply travels in records to the client, not to the process's standard output",
            "rlimit": "a resource limit is the responder's own, set when it starts",
            "strace": "the responder's system calls are those of many requests",
            "other-user": "the responder's user is its own, set when it starts",
        })
        self.responder = None
        self.descriptors = None

    def command(self, wrapper, program, args):
        return [self.client, "-bind", "-connect", self.responder.path]

    def start(self, folder, program, wrapper):
        self.responder = fastcgi_client.Responder(program, folder, wrapper=wrapper)

    def after_case(self):
        """The responder's descriptors after its first request, to compare
        with those after its last."""
        if self.descriptors is None:
            self.descriptors = self.responder.descriptors()

    def stop(self):
        """Ends the responder with SIGTERM; the problems of its whole run:
        a process that died or was replaced, descriptors left open, a status
        or report of its own."""
        if self.responder is None:
            return []
        problems = []
        if not self.responder.alive():
            problems.append(("responder", "running after the last case",
                             f"exit status {self.responder.process.returncode}"))
        else:
            left = self.responder.descriptors()
            if self.descriptors is not None and left != self.descriptors:
                problems.append(("responder's descriptors", self.descriptors, left))
        status = self.responder.stop()
        if status != 0:
            problems.append(("responder's exit status after SIGTERM", 0, status))
        report = self.responder.standard_error()
        if report:
            problems.append(("responder's standard error", b"", report))
        self.responder.remove()
        self.responder = None
        return problems


def traced(case, command, trace_file):
    """`command` under strace, recording its write calls and injecting the
    case's fault."""
    calls = "write,writev,pwrite64,pwritev"
    inject = []
    if case.inject:
        calls += "," + case.inject.split(":", 1)[0]
        inject = ["-e", f"inject={case.inject}"]
    return ["strace", "-f", "-qq", "-o", trace_file, "-e", f"trace={calls}", *inject, *command]


def count_writes(trace_file):
    # strace -f starts each line with the process id.
    call = re.compile(r"(\d+ +)?(write|writev|pwrite64|pwritev)\(")
    with open(trace_file) as f:
        return sum(1 for line in f if call.match(line))


def pe_bits(program):
    """32 or 64, from the machine field of a Windows program's PE header."""
    with open(program, "rb") as f:
        data = f.read(4096)
    (offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[:2] != b"MZ" or data[offset:offset + 4] != b"PE\0\0":
        raise SystemExit(f"{program} is not a Windows program")
    (machine,) = struct.unpack_from("<H", data, offset + 4)
    bits = {0x14C: 32, 0x8664: 64}.get(machine)
    if bits is None:
        raise SystemExit(f"{program}: machine {machine:#x} is neither i686 nor x86-64")
    return bits


class HeldOpen:
    """Another Windows process that holds a file open for reading and
    writing, sharing both, for as long as the with-block runs."""

    def __init__(self, command, env):
        self.command = command
        self.env = env

    def __enter__(self):
        self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline()
        if line.strip() != b"held":
            self.process.kill()
            _, err = self.process.communicate(timeout=30)
            raise RuntimeError(f"holder did not open the file: {line!r} {err!r}")
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()
        return False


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


def as_user(name):
    """The command prefix that runs a program as user `name`, or None
    without setpriv."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    user = pwd.getpwnam(name)
    return [setpriv, f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]


def run_case(case, host, args, folder, program):
    """The problems of one case: (what, expected, actual) each."""
    if "bigmem" in case.needs:
        with machine_lock(BIG_MEMORY_LOCK):
            return run_steps(case, host, args, folder, program)
    return run_steps(case, host, args, folder, program)


def run_steps(case, host, args, folder, program):
    if case.setup is None:
        return run_program(case, host, args, folder, program)

    def run(first):
        return [(f"{first.name}: {what}", want, got)
                for what, want, got in run_program(first, host, args, folder, program)]

    with case.setup(folder, run) as problems:
        return problems or run_program(case, host, args, folder, program)


def run_program(case, host, args, folder, program):
    env = dict(table.BASE_ENV) if case.base else {}
    env.update(case.env)
    env = {k: v.replace("{dir}", host.path_in_program(folder)) for k, v in env.items() if v is not None}
    env = host.environment(env)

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
        preexec = host.limit_address_space()
    if "deep-cwd" in case.needs:
        deep = make_deep_folder(folder)
        opened.append(deep)
        preexec = lambda: os.fchdir(deep)

    command = host.command(args.wrapper, program, case.args)
    if case.user and os.geteuid() == 0:
        command = [*as_user(case.user), *command]
    trace_file = None
    if "strace" in case.needs:
        descriptor, trace_file = tempfile.mkstemp(prefix=".trace-", dir=folder)
        os.close(descriptor)
        command = traced(case, command, trace_file)

    holding = host.hold_open(os.path.join(folder, "guide")) if "held-open" in case.needs else contextlib.nullcontext()
    try:
        with holding:
            result = subprocess.run(command, env=env, cwd=folder, stdin=subprocess.DEVNULL, stdout=stdout_target,
                                    stderr=subprocess.PIPE, preexec_fn=preexec, timeout=60)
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
    if case.writes is not None:
        writes = count_writes(trace_file)
        if writes != case.writes:
            problems.append(("write calls", case.writes, writes))
    if trace_file:
        os.remove(trace_file)
    return problems


def show(value):
    text = repr(value)
    if len(text) > 600:
        text = text[:600] + "..."
    return f"({len(value)} bytes) {text}" if isinstance(value, (bytes, bytearray)) else text


def report(title, problems):
    """Prints the outcome of one check; true when it passed."""
    if not problems:
        print(f"ok   {title}")
        return True
    print(f"FAIL {title}")
    for what, want, got in problems:
        print(f"    {what}:\n      expected {show(want)}\n      actual   {show(got)}")
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--table", choices=sorted(table.TABLES), default="blackbox")
    parser.add_argument("--wrapper", default="", help="command line to run the program under")
    parser.add_argument("--skip", action="append", default=[], metavar="NEED[=REASON]",
                        help="leave out cases that need this, for the reason given")
    parser.add_argument("--only", default="", help="run only cases whose name holds this text")
    parser.add_argument("--host", choices=["posix", "windows", "fastcgi"], default="posix",
                        help="windows: a mingw-w64 build, run under Wine; fastcgi: the program as a FastCGI "
                             "responder, each case through cgi-fcgi")
    parser.add_argument("--wine", help="the Wine loader (default: wine or wine64 by the program's bits)")
    parser.add_argument("--holder", help="windows: the program that holds a document open (hold_open.exe)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="cases run at once on the POSIX host")
    args = parser.parse_args()
    args.wrapper = shlex.split(args.wrapper)

    program = os.path.abspath(args.program)
    if args.host == "windows":
        host = WindowsHost(program, args.wine, args.holder)
    elif args.host == "fastcgi":
        client = shutil.which("cgi-fcgi")
        if client is None:
            return unavailable("cgi-fcgi, the FastCGI client, is missing", ["libfcgi-bin"])
        host = FastCgiHost(client)
    else:
        host = PosixHost()
    reasons = dict((*skip.split("=", 1), "left out on request")[:2] for skip in args.skip)
    reasons.update(host.unsupported)
    if args.wrapper:
        reasons["rlimit"] = "a wrapper such as valgrind reserves address space of its own"
        reasons["strace"] = "strace would count the wrapper's calls as well"
        reasons["bigmem"] = "a wrapper such as valgrind doubles the memory of a 2 GiB span"
    skipped_needs = set(reasons)

    with tempfile.TemporaryDirectory(prefix="folia-cases-") as folder:
        # Open to all: a case may run the program as another user.
        os.chmod(folder, 0o755)
        fixtures = table.make_fixtures()
        for name, data in fixtures.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(folder, "folder"))
        cases = [case for case in table.TABLES[args.table](host, fixtures) if args.only in case.name]
        for case in cases:
            case.needs = tuple(need for need in case.needs if need not in host.met)
            if case.writes is not None or case.inject:
                case.needs = (*case.needs, "strace")
            if case.args:
                case.needs = (*case.needs, "args")
            if case.user:
                case.needs = (*case.needs, "other-user")
        if "sparse" not in skipped_needs and any("sparse" in c.needs for c in cases):
            make_sparse(os.path.join(folder, "sparse"))
        users = {case.user for case in cases if case.user and "other-user" not in skipped_needs}
        if users and os.geteuid() == 0 and shutil.which("setpriv") is None:
            return unavailable(f"setpriv is missing: cannot run the program as {', '.join(sorted(users))}, "
                               "a user that lacks read permission", ["util-linux"])

        passed = failed = skipped = 0
        runnable = []
        for case in cases:
            missing = sorted(skipped_needs & set(case.needs))
            if missing:
                skipped += 1
                why = "; ".join(f"{need}: {reasons[need]}" for need in missing)
                print(f"skip {case.name} ({why})")
            else:
                runnable.append(case)
        jobs = args.jobs if host.concurrent else 1
        runs_alone = lambda case: jobs <= 1 or SERIAL_NEEDS & set(case.needs)
        together = [case for case in runnable if not runs_alone(case)]
        alone = [case for case in runnable if runs_alone(case)]
        host.start(folder, program, args.wrapper)
        try:
            with concurrent.futures.ThreadPoolExecutor(max(jobs, 1)) as pool:
                outcomes = [(case, pool.submit(run_case, case, host, args, folder, program)) for case in together]
                for case, outcome in outcomes:
                    if report(case.name, outcome.result()):
                        passed += 1
                    else:
                        failed += 1
            for case in alone:
                problems = run_case(case, host, args, folder, program)
                host.after_case()
                if report(case.name, problems):
                    passed += 1
                else:
                    failed += 1
        finally:
            if report(f"the whole run on the {host.name} host", host.stop()):
                passed += 1
            else:
                failed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
