"""A FastCGI client for the tests: the web server's side of the protocol,
record by record, so that a test can send well-formed requests and also the
broken streams that no real client sends.

A record is an 8-byte header (version 1, type, request id, content length,
padding length, a reserved byte), its content and its padding.
"""

import hashlib
import os
import selectors
import signal
import socket
import struct
import subprocess
import tempfile
import time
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
CANT_MPX_CONN = 1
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
    """The pairs of `params`, a mapping or a list of (name, value) where a
    name may come more than once."""
    items = params.items() if isinstance(params, dict) else params
    return b"".join(length_prefix(len(name)) + length_prefix(len(value)) + name + value
                    for name, value in ((n.encode(), v.encode() if isinstance(v, str) else v) for n, v in items))


def read_pairs(content):
    """The (name, value) pairs of a record's content, as text; ValueError
    where a length runs past the content."""
    pairs = []
    at = 0

    def length():
        nonlocal at
        if at >= len(content):
            raise ValueError("a pair cut short")
        if content[at] < 128:
            at += 1
            return content[at - 1]
        if at + 4 > len(content):
            raise ValueError("a pair length cut short")
        at += 4
        return struct.unpack(">I", content[at - 4:at])[0] & 0x7FFFFFFF

    while at < len(content):
        name_length, value_length = length(), length()
        if at + name_length + value_length > len(content):
            raise ValueError("a pair longer than its record")
        name = content[at:at + name_length].decode("latin-1")
        value = content[at + name_length:at + name_length + value_length].decode("latin-1")
        pairs.append((name, value))
        at += name_length + value_length
    return pairs


def get_values(names):
    """A GET_VALUES record asking for `names`, in order, repeats kept."""
    return record(GET_VALUES, name_value_pairs([(name, "") for name in names]), request_id=0)


def end_request(app_status=0, protocol_status=REQUEST_COMPLETE):
    """The content of an END_REQUEST record."""
    return struct.pack(">iB3x", app_status, protocol_status)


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


def parse_records(data):
    """The whole records of a byte stream the responder sent, as (type,
    request id, content)."""
    found = []
    while len(data) >= 8:
        length, padding = int.from_bytes(data[4:6], "big"), data[6]
        if len(data) < 8 + length + padding:
            break
        found.append((data[1], int.from_bytes(data[2:4], "big"), data[8:8 + length]))
        data = data[8 + length + padding:]
    return found


def readable(socks, timeout):
    """Those of `socks` that have something to read (or have ended) within
    `timeout` seconds, as select() gives them, for descriptors of any
    number: a suite holds more connections than select() can watch."""
    with selectors.DefaultSelector() as watch:
        for sock in socks:
            watch.register(sock, selectors.EVENT_READ)
        return [key.fileobj for key, _ in watch.select(timeout)]


def read_records(sock, ends, timeout):
    """The records the responder sends until its `ends`-th END_REQUEST
    record, the connection's end, or `timeout` seconds without a record;
    with whether the connection ended."""
    sock.settimeout(timeout)
    found = []
    try:
        while sum(1 for kind, _, _ in found if kind == END_REQUEST) < ends:
            found.append(read_record(sock))
    except (ConnectionEnded, ConnectionResetError):
        return found, True
    except TimeoutError:
        pass
    return found, False


def outline(records):
    """Records as replies compare: each request's output and error streams
    joined and shown at its END_REQUEST as ("end", id, stdout, stderr,
    application status, protocol status); output of a request never ended
    as ("cut", id, stdout, stderr) at the end; a GET_VALUES_RESULT as
    ("values", id, its pairs sorted); any other record as (type, id,
    content)."""
    streams = {}
    found = []
    for kind, request_id, content in records:
        if kind in (STDOUT, STDERR):
            streams.setdefault(request_id, [b"", b""])[kind == STDERR] += content
        elif kind == END_REQUEST and len(content) == 8:
            out, err = streams.pop(request_id, (b"", b""))
            found.append(("end", request_id, out, err, *struct.unpack(">iB3x", content)))
        elif kind == GET_VALUES_RESULT:
            try:
                found.append(("values", request_id, tuple(sorted(read_pairs(content)))))
            except ValueError:
                found.append((kind, request_id, content))
        else:
            found.append((kind, request_id, content))
    found.extend(("cut", request_id, out, err) for request_id, (out, err) in streams.items())
    return found


def outline_of(reply, request_id=1):
    """The outline of `reply` as the answer to request `request_id`."""
    return ("end", request_id, reply.stdout, reply.stderr, reply.app_status, reply.protocol_status)


def shown(outline):
    """An outline with long contents cut short, for a report."""
    def short(item):
        if isinstance(item, bytes) and len(item) > 120:
            return f"<{len(item)} bytes {hashlib.sha256(item).hexdigest()[:12]}>"
        return item
    return [tuple(short(item) for item in entry) for entry in outline]


def outline_problem(expected, got, ended=False):
    """A problem text unless outline `got` is `expected`."""
    if got == expected:
        return None
    return f"expected {shown(expected)}, got {shown(got)}" + (" and the end of the connection" if ended else "")


def wait_closed(sock, seconds):
    """(whether the peer closes `sock` within `seconds`, what it sent
    before)."""
    data = []
    deadline = time.monotonic() + seconds
    try:
        while True:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(1 << 16)
            if not chunk:
                return True, b"".join(data)
            data.append(chunk)
    except (ConnectionResetError, BrokenPipeError):
        return True, b"".join(data)
    except TimeoutError:
        return False, b"".join(data)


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


# The soft limit on open descriptors that a service starts with.
SERVICE_DESCRIPTOR_LIMIT = 1024


class Responder:
    """folia.cgi started as FastCGI process managers start it: its listening
    socket as standard input, `folder` as its current directory, `env` (or
    nothing) as its environment, its standard error in a file of its own.
    The socket is listen()'s: a unix socket, or with `address` (a host and
    port, port 0 for any) a TCP socket there; a subclass may listen on
    another kind."""

    def __init__(self, program, folder, limit=None, wrapper=(), env=None, descriptor_limit=None, address=None):
        self.program = program
        self.address = address
        self.home = tempfile.mkdtemp(prefix="folia-responder-")
        listener = self.listen()
        self.log_path = os.path.join(self.home, "stderr")
        self.log = open(self.log_path, "wb")

        def set_limit():
            import resource
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            if descriptor_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
            elif not wrapper:
                # The soft limit services get (systemd's, and most
                # shells'), below the descriptors a responder may hold,
                # which it raises itself. A wrapper such as valgrind keeps
                # the program at the soft limit it started with.
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (min(SERVICE_DESCRIPTOR_LIMIT, hard), hard))

        self.process = subprocess.Popen([*wrapper, program], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                        stderr=self.log, cwd=folder, env=env or {}, preexec_fn=set_limit)
        listener.close()

    def listen(self):
        """The listening socket the responder gets: a unix socket at
        self.path, in the responder's own folder, or a TCP socket at
        self.address."""
        self.path = os.path.join(self.home, "socket")
        if self.address is not None:
            listener = socket.socket(socket.AF_INET6 if ":" in self.address[0] else socket.AF_INET)
            listener.bind(self.address)
            self.address = listener.getsockname()[:2]
            listener.listen(64)
            return listener
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        listener.listen(64)
        return listener

    def connect(self, timeout=None):
        """A new connection; with `timeout`, every call on it waits at most
        that many seconds, the connect too: while the listening socket's
        queue is full, it tries again."""
        if self.address is not None:
            sock = socket.socket(socket.AF_INET6 if ":" in self.address[0] else socket.AF_INET)
        else:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        deadline = time.monotonic() + (timeout or 0)
        while True:
            try:
                sock.connect(self.address or self.path)
                return sock
            except BlockingIOError:
                if time.monotonic() > deadline:
                    sock.close()
                    raise TimeoutError(f"the listening socket's queue stayed full for {timeout} s") from None
                time.sleep(0.01)

    def ask(self, params, sock=None, keep=False, request_id=1, timeout=None):
        """One request on a connection of its own, or on `sock`."""
        own = sock is None
        if own:
            sock = self.connect(timeout)
        elif timeout is not None:
            sock.settimeout(timeout)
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

    def resident_kib(self, field="VmRSS"):
        """Resident memory now, or at its peak with field="VmHWM"."""
        resident = status_field(self.process.pid, field)
        if resident is None:
            raise RuntimeError(f"no {field}")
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
