#!/usr/bin/env python3
"""What a reader sees when the responder answering its request is killed.

    run_killed_request.py --server lighttpd|apache|nginx --program build/folia.cgi

The server runs the program in FastCGI mode from its shipped snippet
(tests/harness/servers.py). Two moments of the death are forced:

- before the reply: the responders run under strace, which stops the one
  that takes the request (SIGSTOP) as it opens the document, holding the
  request with nothing written. It gets SIGKILL; the reader's status line
  and body must be what this server is recorded to answer below.
- during the body: the reader asks for a 16 MiB span. The responders are
  stopped (SIGSTOP) while the request reaches their socket, then the server
  while one of them answers, so that the reply fills the connection and the
  responder waits for it to drain, with its header and part of its body
  sent.
  It gets SIGKILL and the server goes on; the reader's status line and the
  framing of the part it gets must be what this server is recorded to do.

After each, the next request must be answered right, and a killed responder
must have been replaced.

A missing server is a skip (exit 77), except under CI=true.
"""

import argparse
import concurrent.futures
import contextlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from harness import samples, servers
from harness.lacking import unavailable
from harness.processes import holds_connection, open_descriptors, session_members, status_field

LARGE = "docs/large"
LARGE_SIZE = 16 << 20
SECONDS = 10
# ppoll and openat on x86-64 Linux, as /proc/<pid>/syscall names them.
PPOLL = {"x86_64": "271"}
OPENAT = {"x86_64": "257"}


LIGHTTPD_PAGE = """<?xml version="1.0" encoding="iso-8859-1"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN"
         "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="en" lang="en">
 <head>
  <title>500 Internal Server Error</title>
 </head>
 <body>
  <h1>500 Internal Server Error</h1>
 </body>
</html>
"""
NGINX_PAGE = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
              "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx/VERSION</center>\r\n"
              "</body>\r\n</html>\r\n")
APACHE_PAGE = """<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">
<html><head>
<title>503 Service Unavailable</title>
</head><body>
<h1>Service Unavailable</h1>
<p>The server is temporarily unable to service your
request due to maintenance downtime or capacity
problems. Please try again later.</p>
</body></html>
"""


def page(text):
    """A server's own error page as a pattern: its version may vary."""
    return re.compile(re.escape(text.encode()).replace(b"VERSION", rb"[0-9.]+") + rb"\Z")


# What each server answers the reader whose responder was killed before it
# wrote a byte: status, reason, content type and the server's own page, as
# found on Debian 12's servers. lighttpd ("unexpected end-of-file (perhaps
# the fastcgi process died)") and nginx ("upstream prematurely closed
# connection while reading response header") see the end of the
# connection; Apache's mod_proxy_fcgi sees it reset ("AH01067: Failed to
# read FastCGI header"), since the request's last record is still unread.
# None of them tries the request again on another responder.
BEFORE_REPLY = {
    "lighttpd": (500, "Internal Server Error", "text/html", page(LIGHTTPD_PAGE)),
    "nginx": (502, "Bad Gateway", "text/html", page(NGINX_PAGE)),
    "apache": (503, "Service Unavailable", "text/html; charset=iso-8859-1", page(APACHE_PAGE)),
}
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
# its log).
CUT_CHUNKED = "chunked, without the last chunk"
WHOLE_CHUNKED = "chunked, with the last chunk"
WHOLE_LENGTH = "a Content-Length of the part that came"
DURING_BODY = {
    "lighttpd": ("HTTP/1.1 200 OK", WHOLE_LENGTH),
    "nginx": ("HTTP/1.1 200 OK", CUT_CHUNKED),
    "apache": ("HTTP/1.1 200 OK", CUT_CHUNKED),
}


def holder(pids, syscall=None, seconds=SECONDS, document=None):
    """The responder holding a connection (in system call `syscall`, and
    with `document` open, where given), once one does."""
    def holding(pid):
        descriptors = open_descriptors(pid)
        if not holds_connection(descriptors) or (document is not None and document not in descriptors.values()):
            return False
        try:
            with open(f"/proc/{pid}/syscall") as f:
                now = f.read().split()[0]
        except OSError:
            return False
        return syscall is None or now == syscall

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
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rpartition(b")")[2].split()[0]

    return eventually(lambda: state() == b"T")


def held_at_open(pids, send):
    """Holds one request before its reply: under strace, a responder of
    `pids` that opens a document is stopped right there; send() then sends
    the request and gives a future of its reply. strace lets go of the
    responders once one holds it, the stopped one staying stopped (in
    strace's hands it would not even die of SIGKILL). Gives the future, the
    stopped responder (None if none) and the faults."""
    faults = []
    tracer = subprocess.Popen(["strace", "-qq", "-o", os.devnull, "-e", "trace=openat",
                               "-e", "inject=openat:signal=SIGSTOP",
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


def killed_before_reply(server, started):
    """The responder killed before it writes a byte, holding the request."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        reading, victim, faults = held_at_open(
            started, lambda: pool.submit(server.get, f"{servers.SCRIPT_NAME}/docs/guide;bytes=0-99"))
        if victim is not None:
            os.kill(int(victim), signal.SIGKILL)
        reply = reading.result(servers.REQUEST_SECONDS * 2)
    print(f"{server.name}: killed before the reply, the reader got {reply.status} {reply.reason!r}, "
          f"headers {reply.headers}, body {reply.body!r}")
    status, reason, content_type, body = BEFORE_REPLY[server.name]
    seen = (reply.status, reply.reason, reply.headers.get("content-type"))
    if seen != (status, reason, content_type) or not body.match(reply.body):
        faults.append(f"the reader got {seen} and {reply.body!r}, not {(status, reason, content_type)} "
                      f"and {body.pattern!r}")
    return victim, faults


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
            victim = holder(started, PPOLL[os.uname().machine],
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


def next_request(server, documents, started, victim):
    """The faults of the next request, and of the responders after a kill."""
    faults = []
    after = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
    if (after.status, after.body) != (200, struct.pack("<I", len(documents["docs/guide"]))):
        faults.append(f"the next request got {after.status} {after.body[:200]!r}")
    ended = servers.responders(server, len(started))
    if victim is not None and (victim in ended or len(ended) != len(started)):
        faults.append(f"responders {sorted(started)} before, {sorted(ended)} after the kill of {victim}")
    return faults, ended


def make_large_document(docroot):
    """The document of LARGE_SIZE bytes under docroot, every byte after its
    type telling its offset modulo 256; returns its bytes."""
    large = b"LAM\x00\x00\x00\x00\x02ZQN2" + (bytes(range(256)) * (LARGE_SIZE // 256))[12:]
    with open(os.path.join(docroot, LARGE), "wb") as f:
        f.write(large)
    os.chmod(os.path.join(docroot, LARGE), 0o644)
    return large


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, choices=sorted(servers.SETUPS))
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    status = servers.unavailable_status(args.server, "fastcgi")
    if status is not None:
        return status
    if not shutil.which("strace"):
        return unavailable("holding a responder before its reply needs strace", ["strace"])
    if os.uname().machine not in PPOLL:
        return unavailable(f"the numbers of ppoll and openat on {os.uname().machine} are not known here")
    failed = []
    docroot = tempfile.mkdtemp(prefix="folia-killed-")
    try:
        os.chmod(docroot, 0o755)
        documents = samples.make_samples(docroot)
        large = make_large_document(docroot)
        with servers.start(args.server, docroot, args.program, mode="fastcgi") as server:
            responders = servers.responders(server, servers.RESPONDERS[args.server])
            for name, case in (("killed before the reply", killed_before_reply),
                               ("killed during the body", lambda s, r: killed_during_body(s, r, large))):
                victim, faults = case(server, responders)
                more, responders = next_request(server, documents, responders, victim)
                faults += more
                print(f"{'FAIL' if faults else 'ok  '} {args.server}: {name}")
                failed += [f"{name}: {fault}" for fault in faults]
            if failed:
                print(server.log_text())
    finally:
        shutil.rmtree(docroot, ignore_errors=True)
    for fault in failed:
        print(f"FAIL {args.server}: {fault}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
