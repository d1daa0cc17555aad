"""A Windows build as a FastCGI application under Wine, the way IIS and
mod_fcgid start one: tests/windows/pipe_host.exe makes the named pipe and the
shutdown event, starts the program on them and connects as the web server,
driven through its standard input and output. A connection here behaves as a
socket does for the FastCGI client (fastcgi_client.read_reply and the
rest)."""

import subprocess

from .fastcgi_client import read_reply, request_bytes


class PipeClosed(Exception):
    """pipe_host.exe has ended."""


# The pipes Windows web servers make, as pipe_host.exe's options make them:
# "overlapped" is the suite's own (FILE_FLAG_OVERLAPPED, one instance, 64 KiB
# buffers, the mutex, the pipe's name and the shutdown event all passed);
# mod_fcgid's and mod_fastcgi's pipes are made without overlapped I/O, with
# unlimited instances and small buffers, mod_fcgid's without a mutex; IIS
# passes the pipe's name, and the shutdown event only where
# signalBeforeTerminateSeconds is set (so here not), and does not publish
# its pipe's flags, so its variant takes the harder, blocking, kind.
PIPES = {
    "overlapped": [],
    "mod_fcgid": ["--blocking", "--instances", "0", "--buffer", "8192", "--no-mutex", "--no-x-pipe"],
    "mod_fastcgi": ["--blocking", "--instances", "0", "--buffer", "4096", "--no-x-pipe"],
    "iis": ["--blocking", "--instances", "0", "--no-mutex", "--no-shutdown-event"],
}


class PipeHost:
    """pipe_host.exe running `program` (its path as Windows sees it) under
    `wine` with the environment `env` (the Wine prefix's), in the current
    directory `folder`, which the program inherits, on the pipe that
    PIPES names `pipe`."""

    def __init__(self, wine, host_program, program, env, folder, pipe="overlapped"):
        self.pipe = pipe
        self.process = subprocess.Popen([wine, host_program, *PIPES[pipe], program], env=env, cwd=folder,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.has_shutdown_event = "--no-shutdown-event" not in PIPES[pipe]
        self.has_mutex = "--no-mutex" not in PIPES[pipe]

    def command(self, line, data=b""):
        """Sends one command; its answer line."""
        try:
            self.process.stdin.write(line.encode() + b"\n" + data)
            self.process.stdin.flush()
        except OSError as error:
            raise PipeClosed(repr(error)) from None
        answer = self.process.stdout.readline()
        if not answer:
            raise PipeClosed("pipe_host.exe ended")
        return answer.decode().strip()

    def connect(self, timeout=None):
        answer = self.command("C")
        if answer != "ok":
            raise ConnectionRefusedError(f"connecting to the pipe: {answer}")
        return PipeConnection(self, timeout)

    def ask(self, params, timeout=None):
        """One request on a connection of its own, as Responder.ask asks
        one: the Reply to the CGI variables `params`."""
        with self.connect(timeout) as connection:
            connection.sendall(request_bytes(params))
            return read_reply(connection)

    def read(self, timeout):
        """One read of the client end: bytes, b"" at its end, None when
        `timeout` seconds pass first."""
        count = int(self.command(f"R {int(timeout * 1000) if timeout is not None else 0xFFFFFFFF}"))
        if count < 0:
            return None
        return self.process.stdout.read(count) if count else b""

    def signal_shutdown(self):
        self.command("E")

    def exit_code(self, timeout):
        """The program's exit code once it ends within `timeout` seconds, or
        None."""
        code = int(self.command(f"W {int(timeout * 1000)}"))
        return None if code < 0 else code

    def alive(self):
        return self.exit_code(0) is None

    def close(self):
        """Ends pipe_host.exe, which ends the program if it still runs."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class PipeConnection:
    """The web server's end of one connection to the pipe."""

    def __init__(self, host, timeout=None):
        self.host = host
        self.timeout = timeout
        self.pending = b""
        self.open = True

    def settimeout(self, timeout):
        self.timeout = timeout

    def sendall(self, data):
        if self.host.command(f"S {len(data)}", data) != "ok":
            raise BrokenPipeError("the pipe is closed")

    def recv(self, size):
        if not self.pending:
            data = self.host.read(self.timeout)
            if data is None:
                raise TimeoutError(f"nothing within {self.timeout} s")
            self.pending = data
        data, self.pending = self.pending[:size], self.pending[size:]
        return data

    def close(self):
        if self.open:
            self.open = False
            self.host.command("H")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
