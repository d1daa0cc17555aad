"""The hosts the black-box tables run on, and the run of one row.

A row runs the program with an explicit environment (nothing inherited), in
the fixture folder made for the suite, and its standard output, standard
error and exit status are compared byte for byte. The host names what the
program runs on: the POSIX program itself, a Windows build under Wine, or
the POSIX program as one FastCGI responder whose every case is a request
through libfcgi's client cgi-fcgi.

Run as root, the rows that name a user run as that user (through setpriv),
since root reads every file.
"""

import contextlib
import os
import pwd
import re
import resource
import shutil
import subprocess
import tempfile

import cases as table
from harness import fastcgi_client, pipe_host, texts
from harness import wine as harness_wine
from harness.shared_responder import SharedResponder


class PosixHost:
    """Error texts and output forms of the host the program runs on."""

    name = "posix"
    # Needs this host cannot give, each with the reason printed for its skip.
    unsupported = {
        "held-open": "POSIX has no share modes: another process's open never keeps a reader out",
    }
    # Needs that this host meets whatever the machine: no case is left out
    # for them.
    met = frozenset()

    def __init__(self):
        self.unsupported = dict(self.unsupported)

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

    def run(self, command, env, folder, stdout, preexec):
        """One run of a case: the program's outcome."""
        return subprocess.run(command, env=env, cwd=folder, stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.PIPE, preexec_fn=preexec, timeout=60)

    def after_case(self):
        """The problems a case left in what the cases share, each a text."""
        return []

    def stop(self):
        """The problems of the whole run, beside those of its cases."""
        return []


class WindowsHost(PosixHost):
    """A mingw-w64 build run under Wine: wine for a 32-bit program, wine64
    for a 64-bit one, with one persistent wineserver and a prefix of its own
    in a temporary folder for the whole table."""

    name = "windows"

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
        "ESPIPE": (29, "Illegal seek"),
        "EPIPE": (32, "Broken pipe"),
    }

    def __init__(self, program, wine=None, holder=None):
        self.bits = harness_wine.pe_bits(program)
        self.wine = wine or harness_wine.loader(self.bits)
        self.holder = holder
        self.prefix = harness_wine.Prefix(self.bits)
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
        return harness_wine.path_in_windows(path)

    def wine_environment(self):
        return self.prefix.environment()

    def environment(self, env):
        return {**env, **self.wine_environment()}

    def limit_address_space(self):
        return None

    def hold_open(self, path):
        return HeldOpen([self.wine, self.holder, self.path_in_program(path)], self.wine_environment())

    def start(self, folder, program, wrapper):
        # One prefix and one wineserver for the whole table.
        self.prefix.start(self.wine)

    def stop(self):
        self.prefix.stop()
        return []


class WindowsFastCgiHost(WindowsHost):
    """A Windows build started as IIS and mod_fcgid start a FastCGI
    application, under Wine: one process for the whole table on the named
    pipe of pipe_host.exe (tests/windows), which plays the web server. Each
    case is one request on a connection of its own, its variables the
    request's parameters; its standard output and error are the reply's
    FCGI_STDOUT and FCGI_STDERR records, and its exit status the low byte
    of the application status."""

    name = "windows-fastcgi"
    # As on Linux, a large span goes in pieces: no 2 GiB block is asked for.
    met = frozenset({"bigalloc"})

    def __init__(self, program, wine=None, holder=None, pipe_host=None, pipe="overlapped"):
        super().__init__(program, wine, holder)
        self.pipe_host = pipe_host
        self.pipe = pipe
        self.unsupported.pop("bigalloc", None)
        self.unsupported.update({
            "args": "the argument list is the responder's own, given when it starts",
            "deep-cwd": "the current directory is the responder's own, set when it starts",
            "closed-pipe": "a reply travels in records to the web server, not to the process's standard output",
            "dev-full": "a reply travels in records to the web server, not to the process's standard output",
            "epipe": "a reply travels in records to the web server, not to the process's standard output",
            "rlimit": "the responder sends a large span in pieces and never asks for a block of its size",
        })
        self.host = None
        self.probe = None

    def render(self, pieces):
        # The pipe is no text-mode stream: every reply leaves as it is.
        return b"".join(piece.data for piece in pieces)

    def environment(self, env):
        return env

    def start(self, folder, program, wrapper):
        super().start(folder, program, wrapper)
        self.host = pipe_host.PipeHost(self.wine, self.pipe_host, self.path_in_program(program),
                                       self.wine_environment(), folder, self.pipe)
        guide = os.path.join(folder, "guide")
        self.probe = ({k: v.replace("{dir}", self.path_in_program(folder)) for k, v in table.BASE_ENV.items()},
                      b"Content-type: application/octet-stream\n\n" + os.path.getsize(guide).to_bytes(4, "little"))
        self.probe[0]["PATH_TRANSLATED"] += ";size"

    def run(self, command, env, folder, stdout, preexec):
        """The reply to the request of the variables `env`, as a finished
        process's outcome."""
        reply = self.host.ask(env, timeout=60)
        return subprocess.CompletedProcess([], reply.app_status & 0xFF, reply.stdout, reply.stderr)

    def after_case(self):
        """The same process, answering the next request exactly."""
        if not self.host.alive():
            return ["the responder has ended"]
        try:
            got = self.host.ask(self.probe[0], timeout=60).stdout
        except (OSError, fastcgi_client.ConnectionEnded, ValueError, pipe_host.PipeClosed) as error:
            return [f"the next request: {error!r}"]
        return [] if got == self.probe[1] else [f"the next request: {got!r}, not {self.probe[1]!r}"]

    def stop(self):
        """The shutdown event ends the responder with exit code 0."""
        problems = []
        if self.host is not None:
            try:
                self.host.signal_shutdown()
                code = self.host.exit_code(30)
                if code != 0:
                    problems.append(f"exit code {code} after the shutdown event, not 0")
            except pipe_host.PipeClosed as error:
                problems.append(f"pipe_host.exe: {error}")
            self.host.close()
            self.host = None
        return problems + super().stop()


class FastCgiHost(PosixHost):
    """The POSIX program started as a FastCGI responder, the way process
    managers start it: one process for the whole table, its listening unix
    socket as standard input, the fixture folder as its current directory and
    its path as its only argument. Each case is one request through libfcgi's
    client cgi-fcgi, whose environment becomes the request's parameters and
    whose exit status is the request's application status."""

    name = "fastcgi"
    # A span larger than the kept buffer goes to the client in pieces: the
    # responder never asks for a block of the span's size, so the largest
    # length allowed needs no 2 GiB of free address space (in a 32-bit
    # process, say).
    met = frozenset({"bigalloc"})

    def __init__(self):
        super().__init__()
        self.client = shutil.which("cgi-fcgi")
        self.unsupported.update({
            "args": "the argument list is the responder's own, given when it starts",
            "deep-cwd": "the current directory is the responder's own, set when it starts",
            "closed-pipe": "a reply travels in records to the client, not to the process's standard output",
            "dev-full": "a reply travels in records to the client, not to the process's standard output",
            "rlimit": "a resource limit is the responder's own, set when it starts",
            "strace": "the responder's system calls are those of many requests",
            "other-user": "the responder's user is its own, set when it starts",
        })
        self.shared = None

    def command(self, wrapper, program, args):
        return [self.client, "-bind", "-connect", self.shared.responder.path]

    def start(self, folder, program, wrapper):
        probe = {k: v.replace("{dir}", folder) for k, v in table.BASE_ENV.items()}
        probe["PATH_TRANSLATED"] += ";bytes=8000-8999"
        self.shared = SharedResponder(program, folder, probe, wrapper=wrapper)

    def after_case(self):
        """What every request must leave true of the responder: the same
        process, answering the next request exactly, with the descriptors
        it held after its first, and nothing on its standard error."""
        return self.shared.after_case()

    def stop(self):
        """Ends the responder with SIGTERM: exit status 0, and nothing on
        its standard error."""
        if self.shared is None:
            return []
        problems = self.shared.finish()
        self.shared = None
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


def run_case(case, host, wrapper, folder, program):
    """The problems of one row: (what, expected, actual) each."""
    if "sparse" in case.needs and not os.path.exists(os.path.join(folder, "sparse")):
        make_sparse(os.path.join(folder, "sparse"))
    if case.setup is None:
        return run_program(case, host, wrapper, folder, program)

    def run(first):
        return [(f"{first.name}: {what}", want, got)
                for what, want, got in run_program(first, host, wrapper, folder, program)]

    with case.setup(folder, run) as problems:
        return problems or run_program(case, host, wrapper, folder, program)


def run_program(case, host, wrapper, folder, program):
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

    command = host.command(wrapper, program, case.args)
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
            result = host.run(command, env, folder, stdout_target, preexec)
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


def described(problems):
    """The problems of a row, as the text its failure shows."""
    return "\n".join(f"{what}:\n  expected {show(want)}\n  actual   {show(got)}" for what, want, got in problems)


def prepared(cases, host):
    """The rows of a table with the needs the runner adds: strace for the
    rows that count writes or inject faults, "args" for those that pass
    arguments and "other-user" for those that run as another user; the
    needs that this host meets whatever the machine left out."""
    for case in cases:
        case.needs = tuple(need for need in case.needs if need not in host.met)
        if case.writes is not None or case.inject:
            case.needs = (*case.needs, "strace")
        if case.args:
            case.needs = (*case.needs, "args")
        if case.user:
            case.needs = (*case.needs, "other-user")
    return cases


def is_windows_program(program):
    """True for a Windows program (its first bytes "MZ")."""
    with open(program, "rb") as f:
        return f.read(2) == b"MZ"
