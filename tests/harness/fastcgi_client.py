"""A FastCGI client for the tests: the web server's side of the protocol,
record by record, so that a test can send well-formed requests and also the
broken streams that no real client sends.

A record is an 8-byte header (version 1, type, request id, content length,
padding length, a reserved byte), its content and its padding.
"""

import os
import signal
import socket
import struct
import subprocess
import tempfile
from dataclasses import dataclass

from .processes import idle_descriptors, status_field

BEGIN_REQUEST = 1
ABORT_REQUEST = 2
END_REQUEST = 3
PARAMS = 4
STDIN = 5
STDOUT = 6
STDERR = 7
GET_VALUES = 9
GET_VALUES_RESULT = 10
UNKNOWN_TYPE = 11

RESPONDER = 1
AUTHORIZER = 2
KEEP_CONNECTION = 1

REQUEST_COMPLETE = 0
UNKNOWN_ROLE = 3

MAX_CONTENT = 65535


def record(kind, content=b"", request_id=1, padding=0, version=1):
    return struct.pack(">BBHHBx", version, kind, request_id, len(content), padding) + content + b"\0" * padding


def records(kind, content, request_id=1):
    """`content` cut into records of the largest size."""
    return b"".join(record(kind, content[i:i + MAX_CONTENT], request_id)
                    for i in range(0, len(content), MAX_CONTENT))


def length_prefix(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def name_value_pairs(params):
    return b"".join(length_prefix(len(name)) + length_prefix(len(value)) + name + value
                    for name, value in ((n.encode(), v.encode() if isinstance(v, str) else v)
                                        for n, v in params.items()))


def begin(role=RESPONDER, flags=0, request_id=1):
    return record(BEGIN_REQUEST, struct.pack(">HB5x", role, flags), request_id)


def request_bytes(params, request_id=1, keep=False, role=RESPONDER):
    """One whole request as a web server sends it: begin, the parameters,
    their end, an empty standard input."""
    return (begin(role, KEEP_CONNECTION if keep else 0, request_id)
            + records(PARAMS, name_value_pairs(params), request_id) + record(PARAMS, b"", request_id)
            + record(STDIN, b"", request_id))


@dataclass
class Reply:
    stdout: bytes
    stderr: bytes
    app_status: int  # as signed 32 bits: -1 for a failure
    protocol_status: int


class ConnectionEnded(Exception):
    """The responder closed the connection before it ended the request."""


def read_exactly(sock, n):
    chunks = []
    while n > 0:
        chunk = sock.recv(min(n, 1 << 20))
        if not chunk:
            raise ConnectionEnded()
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_record(sock):
    """(type, request id, content) of the next record."""
    version, kind, request_id, length, padding = struct.unpack(">BBHHBx", read_exactly(sock, 8))
    if version != 1:
        raise ValueError(f"record of version {version}")
    body = read_exactly(sock, length + padding)
    return kind, request_id, body[:length]


def read_reply(sock, request_id=1):
    """The responder's output and error streams and its end record for the
    request."""
    out, err = [], []
    while True:
        kind, rid, content = read_record(sock)
        if rid != request_id:
            raise ValueError(f"record of type {kind} for request {rid}, not {request_id}")
        if kind == STDOUT:
            out.append(content)
        elif kind == STDERR:
            err.append(content)
        elif kind == END_REQUEST:
            app_status, protocol_status = struct.unpack(">iB3x", content)
            return Reply(b"".join(out), b"".join(err), app_status, protocol_status)
        else:
            raise ValueError(f"record of type {kind} in a reply")


def read_to_end(sock, timeout=10):
    """Everything the responder sends until it closes the connection."""
    sock.settimeout(timeout)
    data = []
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data.append(chunk)
    return b"".join(data)


class Responder:
    """folia.cgi started as FastCGI process managers start it: its listening
    socket as standard input, `folder` as its current directory, `env` (or
    nothing) as its environment, its standard error in a file of its own.
    The socket is listen()'s: a unix socket here; a subclass may listen on
    another kind."""

    def __init__(self, program, folder, limit=None, wrapper=(), env=None):
        self.program = program
        self.home = tempfile.mkdtemp(prefix="folia-responder-")
        listener = self.listen()
        self.log_path = os.path.join(self.home, "stderr")
        self.log = open(self.log_path, "wb")

        def set_limit():
            if limit is not None:
                import resource
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        self.process = subprocess.Popen([*wrapper, program], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                        stderr=self.log, cwd=folder, env=env or {}, preexec_fn=set_limit)
        listener.close()

    def listen(self):
        """The listening socket the responder gets: a unix socket at
        self.path, in the responder's own folder."""
        self.path = os.path.join(self.home, "socket")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        listener.listen(64)
        return listener

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.path)
        return sock

    def ask(self, params, sock=None, keep=False, request_id=1):
        """One request on a connection of its own, or on `sock`."""
        own = sock is None
        if own:
            sock = self.connect()
        try:
            sock.sendall(request_bytes(params, request_id, keep))
            return read_reply(sock, request_id)
        finally:
            if own:
                sock.close()

    def standard_error(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def descriptors(self, seconds=10):
        """What each descriptor names once the responder has closed its last
        connection."""
        return idle_descriptors(self.process.pid, seconds)

    def resident_kib(self):
        resident = status_field(self.process.pid, "VmRSS")
        if resident is None:
            raise RuntimeError("no VmRSS")
        return resident

    def stop(self, timeout=60):
        """SIGTERM, then the exit status."""
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.log.close()
        return status

    def remove(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.log.closed:
            self.log.close()
        for name in ("socket", "stderr"):
            try:
                os.unlink(os.path.join(self.home, name))
            except FileNotFoundError:
                pass
        os.rmdir(self.home)
