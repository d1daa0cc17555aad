"""What the responder suites know of the responder, and the documents they
serve: its numbers as its manual gives them, the fixture documents, the CGI
variables of a request, and how a signalled responder must end."""

import os
import re
import signal
import socket
import subprocess
import tempfile

from harness import fastcgi_client as fcgi
from harness import samples
from harness.processes import children

SCRIPT = "/cgi-bin/folia.cgi"
# The responder suite's fixture folder: its path is known when the cases are
# collected (their variables name it); its documents are made when the first
# case runs (conftest.py).
FOLDER = os.path.join(tempfile.gettempdir(), f"folia-responder-docs-{os.getpid()}")
# The responder's address-space limit in the endurance run: room for every
# span the run asks for, none for the largest length allowed. The CGI
# program, which reads a span whole, fails that one as an allocation; the
# responder sends it in pieces.
ADDRESS_LIMIT = 1 << 30
BIG = 3 << 20  # a document past the kept span buffer's size
HUGE = 64 << 20  # a reply larger than any socket buffer
GIANT = 1 << 30  # a span whose memory no responder should hold
CONNECTION_REPORT = re.compile(rb"folia\.cgi: FastCGI connection: Error (32|104) \([^)\n]+\)\n")

# The responder's numbers, as its manual gives them.
MAX_CONNECTIONS = 1024  # FCGI_MAX_CONNS: the connections one process holds
# Draining connections (answered, their bodies still coming) that a
# process takes past MAX_CONNECTIONS, and some of that room.
DRAINING_ROOM = 128
DRAINING_EXTRA = 72
VALUES = {"FCGI_MAX_CONNS": "1024", "FCGI_MAX_REQS": "8", "FCGI_MPXS_CONNS": "1"}
MAX_CONNECTION_REQUESTS = 8  # FCGI_MAX_REQS: the requests one connection carries at once
REQUEST_DEADLINE = 30  # seconds from a connection's accept, or its begin record, to its parameters' end
WRITE_DEADLINE = 30  # seconds a reply may wait for a reader that takes nothing
LINGER_DEADLINE = 5  # seconds of input discarded after a connection's last reply
PARAMS_CAP = 2 << 20  # name-value bytes of one request
MAX_VARIABLES = 4096
RESIDENT_BOUND_KIB = 16 << 10  # a responder's resident memory, whatever the span
# Readers that take nothing, enough to fill the 16 MiB that spans may leave
# waiting in all connections of a process, and what it may then hold: each
# connection about a piece of its span, the requests' memory, and room.
STALLED_READERS = 100
OUTPUT_RESIDENT_BOUND_KIB = 48 << 10
# Requests asked one after another beside them, each answered at once.
NEW_REQUESTS = 10
# "At once": far below every deadline, with room for a loaded machine and
# for valgrind. No case waits this long when the responder is right.
LIVE_SECONDS = 5
# How late a deadline may be seen on a loaded machine; how early, for the
# clocks of two processes.
DEADLINE_SLACK = 15
DEADLINE_EARLY = 1
# Resident memory a closed connection may leave behind, in KiB: well below
# the parameter block it held.
RESIDENT_MARGIN_KIB = 512
# Accept errors as strace injects them, and whether each is reported: the
# exhaustion of descriptors or memory and anything unforeseen are; a
# connection gone before its accept, or a wait cut short, are not.
ACCEPT_ERRORS = [("EMFILE", True), ("ENFILE", True), ("ENOMEM", True), ("ENOBUFS", True), ("EPERM", True),
                 ("ECONNABORTED", False), ("EPROTO", False), ("EINTR", False), ("EAGAIN", False)]


def make_fixtures(folder):
    files = {
        "guide": samples.GUIDE,
        "eleven": samples.SHORT,
        "foreign": samples.TAGLESS,
        "big": samples.counting(BIG),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    # This suite's own: sparse replies larger than any socket buffer, and than any
    # responder's memory, on no disk.
    for name, size in [("huge", HUGE), ("giant", GIANT)]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"\x00" * 8 + b"WXRB")
            f.truncate(size)
    os.mkdir(os.path.join(folder, "folder"))
    return files


def variables(folder, suffix="", name="guide", **changes):
    env = {
        "PATH_TRANSLATED": f"{folder}/{name}{suffix}",
        "PATH_INFO": f"/docs/{name}{suffix}",
        "SERVER_NAME": "example.org",
        "SERVER_PORT": "8080",
        "SCRIPT_NAME": SCRIPT,
    }
    env.update(changes)
    return {k: v for k, v in env.items() if v is not None}


def send_raw(responder, data, half_close=True):
    """`data` as a connection's whole stream; what came back before the
    responder closed it."""
    sock = responder.connect()
    try:
        sock.sendall(data)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        return fcgi.read_to_end(sock)
    finally:
        sock.close()


def ending_problems(responder, signal_name, log=b""):
    """What is wrong with how a signalled responder ends: it must exit with
    status 0 within 10 s, reporting nothing but `log`. Removes the
    responder."""
    problems = []
    try:
        status = responder.process.wait(timeout=10)
        if status != 0:
            problems.append(f"exit status {status}, not 0")
    except subprocess.TimeoutExpired:
        problems.append(f"still running 10 s after {signal_name}")
    responder.stop()
    if responder.standard_error() != log:
        problems.append(f"standard error: {responder.standard_error()!r}" + (f", expected {log!r}" if log else ""))
    responder.remove()
    return problems


def traced_ending_problems(responder, log=b""):
    """ending_problems for a responder started under strace after SIGTERM:
    strace, if it were stopped itself, would leave the program running
    untraced, so on a timeout the program is killed."""
    problems = []
    try:
        responder.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        for pid in children(responder.process.pid):
            os.kill(pid, signal.SIGKILL)
        problems.append("still running 10 s after SIGTERM")
    return problems + ending_problems(responder, "SIGTERM", log)
