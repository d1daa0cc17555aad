"""A responder held at a chosen moment of a request and killed there: before
its reply, stopped by strace as it opens the document, or in the middle of
its body, the server and the responders stopped in turn so that the reply
fills the connection; and what each server is recorded to give the reader of
a reply cut that way. The killed-request suite forces both under each
server, the cluster suite under nginx over two responder hosts.
"""

import contextlib
import os
import signal
import socket
import subprocess
import time

from . import samples, servers
from .processes import holds_connection, open_descriptors, session_members, stat_fields, status_field, system_call

LARGE = "docs/large"
LARGE_SIZE = 16 << 20
SECONDS = 10
# epoll_wait (the responder's wait for its sockets) and the opens of a
# document (openat2, which tries it at once from the kernel's cache, then
# openat) on x86-64 Linux, as /proc/<pid>/syscall names them.
WAIT = {"x86_64": "232"}
OPENAT = {"x86_64": ("437", "257")}


# What the reader gets when the responder dies with its header and part of
# its body sent: the status line and how the cut body is framed. Apache's
# reply shows that it is cut ("AH01075: Error dispatching request ...
# (reading response body)" in its log), and so does nginx's: over the kept
# connections of the shipped snippet (fastcgi_keep_conn on) nginx takes the
# reply's end from FCGI_END_REQUEST, not from the connection's close, and
# ends the part without the last chunk ("upstream prematurely closed
# connection while reading upstream" in its log). lighttpd, which gathers
# the whole reply before it answers, gives the part it has a Content-Length
# of its own ("response already sent out, but backend returned error" in
# its log). HAProxy's reply shows that it is cut; Caddy's and H2O's do not:
# both end the part that came with the last chunk, so that the reader sees a
# whole reply, and only the length it asked for tells it otherwise.
CUT_CHUNKED = "chunked, without the last chunk"
WHOLE_CHUNKED = "chunked, with the last chunk"
WHOLE_LENGTH = "a Content-Length of the part that came"
DURING_BODY = {
    "lighttpd": ("HTTP/1.1 200 OK", WHOLE_LENGTH),
    "nginx": ("HTTP/1.1 200 OK", CUT_CHUNKED),
    "apache": ("HTTP/1.1 200 OK", CUT_CHUNKED),
    "caddy": ("HTTP/1.1 200 OK", WHOLE_CHUNKED),
    "haproxy": ("HTTP/1.1 200 OK", CUT_CHUNKED),
    "h2o": ("HTTP/1.1 200 OK", WHOLE_CHUNKED),
}


def holder(pids, syscall=None, seconds=SECONDS, document=None):
    """The responder holding a connection (in system call `syscall`, or one
    of a tuple of them, and
    with `document` open, where given), once one does."""
    def holding(pid):
        descriptors = open_descriptors(pid)
        if not holds_connection(descriptors) or (document is not None and document not in descriptors.values()):
            return False
        now = system_call(pid)
        return now is not None and (syscall is None or now in (syscall if isinstance(syscall, tuple) else (syscall,)))

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for pid in pids:
            if holding(pid):
                return pid
        time.sleep(0.01)
    return None


def eventually(condition, seconds=SECONDS):
    """Whether `condition()` holds, once it does within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def traced(pids):
    """Whether every process of `pids` has a tracer, once they all do."""
    return eventually(lambda: all(status_field(pid, "TracerPid") not in (None, 0) for pid in pids))


def stopped(pid):
    """Whether process `pid` is stopped by a signal, once it is."""

    def state():
        fields = stat_fields(pid)
        return fields.state if fields else None

    return eventually(lambda: state() == "T")


def held_at_open(pids, send):
    """Holds one request before its reply: under strace, a responder of
    `pids` that opens a document is stopped right there; send() then sends
    the request and gives a future of its reply. strace lets go of the
    responders once one holds it, the stopped one staying stopped (in
    strace's hands it would not even die of SIGKILL). Gives the future, the
    stopped responder (None if none) and the faults."""
    faults = []
    tracer = subprocess.Popen(["strace", "-qq", "-o", os.devnull, "-e", "trace=openat,openat2",
                               "-e", "inject=openat,openat2:signal=SIGSTOP",
                               *[option for pid in pids for option in ("-p", str(pid))]],
                              stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not traced(pids):
            faults.append("strace did not attach to every responder")
        reading = send()
        victim = holder(pids, OPENAT[os.uname().machine])
        # strace delivers the stop a moment after the open begins.
        time.sleep(0.2)
    finally:
        tracer.terminate()
        tracer.wait(SECONDS)
    if victim is None:
        faults.append("no responder took the request")
    elif not stopped(victim):
        faults.append(f"responder {victim} took the request but was not held before its reply")
        victim = None
    return reading, victim, faults


def dechunk(raw):
    """The body of a chunked reply, and whether its last chunk came."""
    body = bytearray()
    while True:
        line, found, rest = raw.partition(b"\r\n")
        if not found:
            return bytes(body), False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return bytes(body), True
        if len(rest) < size + 2:
            return bytes(body + rest[:size]), False
        body += rest[:size]
        raw = rest[size + 2:]


def server_processes(server):
    """The server's own processes: its session but for the responders."""
    return [pid for pid in session_members(server.sessions[-1]) if pid not in session_members(
        server.sessions[-1], "folia.cgi")]


def signal_all(pids, number):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(pid), number)


def killed_during_body(server, started, expected):
    """The responder killed in the middle of its body: the responders are
    stopped while the request reaches them, then the server while one of
    them answers, so that the reply fills the connection and that responder
    waits in its poll for the connection to drain, with the span's document
    open (the state it keeps, not the moment between its accept and its
    read of the request, and no other responder, which may hold the
    connections its server keeps). It gets
    SIGKILL, and the server goes on with the part of the body it has."""
    faults = []
    target = f"{servers.SCRIPT_NAME}/{LARGE};bytes=0-{LARGE_SIZE - 1}"
    server_pids = server_processes(server)
    signal_all(started, signal.SIGSTOP)
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.connect((servers.HOST, server.port))
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {servers.HOST}\r\nConnection: close\r\n\r\n".encode())
            # The server connects to the responders' socket and writes the
            # request at once; the connection waits there for a responder.
            time.sleep(0.5)
            signal_all(server_pids, signal.SIGSTOP)
            signal_all(started, signal.SIGCONT)
            # The one sending the span holds its document open; the others
            # may hold the connections the server keeps.
            victim = holder(started, WAIT[os.uname().machine],
                            document=os.path.realpath(os.path.join(server.docroot, LARGE)))
            if victim is None:
                faults.append("no responder waits for its connection to drain")
            else:
                os.kill(int(victim), signal.SIGKILL)
            signal_all(server_pids, signal.SIGCONT)
            sock.settimeout(servers.REQUEST_SECONDS)
            raw = bytearray()
            while chunk := sock.recv(1 << 20):
                raw += chunk
    finally:
        signal_all(server_pids, signal.SIGCONT)
        signal_all(started, signal.SIGCONT)
    head, _, rest = bytes(raw).partition(b"\r\n\r\n")
    status_line = head.split(b"\r\n")[0].decode(errors="replace")
    headers = head.lower().split(b"\r\n")[1:]
    length = next((int(h.split(b":")[1]) for h in headers if h.startswith(b"content-length:")), None)
    if b"transfer-encoding: chunked" in headers:
        body, complete = dechunk(rest)
        framing = WHOLE_CHUNKED if complete else CUT_CHUNKED
    else:
        body = rest
        framing = WHOLE_LENGTH if length == len(rest) else f"Content-Length {length}"
    print(f"{server.name}: killed during the body, the reader got {status_line!r}, {len(body)} of "
          f"{LARGE_SIZE} bytes, {framing}")
    if not 0 < len(body) < LARGE_SIZE or body != expected[:len(body)]:
        faults.append(f"the {len(body)} bytes of the body are not a part of the document's start")
    if (status_line, framing) != DURING_BODY[server.name]:
        faults.append(f"the reader got {status_line!r}, {framing}, not {DURING_BODY[server.name]}")
    return victim, faults


def make_large_document(docroot):
    """The document of LARGE_SIZE bytes under docroot, every byte after its
    type telling its offset modulo 256; returns its bytes."""
    large = samples.counting(LARGE_SIZE, b"ZQN2")
    with open(os.path.join(docroot, LARGE), "wb") as f:
        f.write(large)
    os.chmod(os.path.join(docroot, LARGE), 0o644)
    return large
