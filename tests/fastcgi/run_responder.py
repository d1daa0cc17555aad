#!/usr/bin/env python3
"""The FastCGI responder as a web server meets it: broken record streams,
management records, kept connections, connections that stall or never
read, its limits, accept errors, readers that go away, signals, and a long
run of mixed requests.

Every reply is checked against the CGI program's reply to the same variables,
run in the same folder; after each fault the responder must be the same
process, serve the next request exactly, and hold the descriptors it held
before. Cases that need a process of their own (a limit, strace, a signal)
start one and check it the same way.

    run_responder.py --program folia.cgi [--wrapper CMD] [--skip NEED[=REASON]] [--endurance N]

NEED is "memory" (the cases that bound the responder's resident memory) or
"strace" (the accept errors injected through strace); under a wrapper both
are left out, since they would measure or trace the wrapper.

With --endurance, N mixed requests instead of the faults: a third of them
failures of every kind, spans past the kept buffer's size among the rest,
and at the end the same descriptors and the resident memory within 1 MiB of
what it was after the first 10,000.
"""

import argparse
import hashlib
import os
import random
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from harness import fastcgi_client as fcgi
from harness import samples
from harness import texts
from harness.oracle import Oracle, differences
from harness.processes import children, connections_held

SCRIPT = "/cgi-bin/folia.cgi"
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
MAX_CONNECTIONS = 128  # FCGI_MAX_CONNS: the connections one process holds
# Draining connections (answered, their bodies still coming) past
# MAX_CONNECTIONS that a process takes: some of the room it keeps for them.
DRAINING_EXTRA = 72
VALUES = {"FCGI_MAX_CONNS": "128", "FCGI_MAX_REQS": "8", "FCGI_MPXS_CONNS": "1"}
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




class Suite:
    def __init__(self, program, folder, wrapper, skips):
        self.program = program
        self.folder = folder
        self.wrapper = wrapper
        self.skips = skips
        self.oracle = Oracle(program, folder, wrapper=wrapper)
        self.probe = variables(folder, ";bytes=8000-8999")
        self.failed = 0
        self.start()

    def start(self):
        """The responder the cases share, after its first request: what it
        holds then, it must hold after every case."""
        self.responder = fcgi.Responder(self.program, self.folder, wrapper=self.wrapper)
        self.answered(self.probe)
        self.descriptors = self.responder.descriptors()
        self.reported = b""

    def check(self, name, problems):
        problems = [p for p in problems if p]
        # After each case: the same process, serving the next request
        # exactly, with the descriptors it had, and nothing on its standard
        # error that the case did not ask for.
        ended = not self.responder.alive()
        if ended:
            problems.append(f"the responder ended with status {self.responder.process.returncode}")
        else:
            problems.append(self.answered(self.probe, "the next request: "))
            left = self.responder.descriptors()
            if left != self.descriptors:
                problems.append(f"descriptors: {self.descriptors} before, {left} after")
        log = self.responder.standard_error()
        if log != self.reported:
            problems.append(f"unexpected standard error: {log[len(self.reported):]!r}")
            self.reported = log
        self.report(name, problems)
        if ended:
            # The cases after this one get a responder of their own.
            self.responder.remove()
            self.start()

    def report(self, name, problems):
        problems = [p for p in problems if p]
        print(f"{'ok  ' if not problems else 'FAIL'} {name}", flush=True)
        for problem in problems:
            print(f"       {problem}")
        self.failed += bool(problems)

    def skipped(self, name, need):
        """True when the cases that need `need` are left out; says so. A
        tool this machine lacks is a failure under CI=true."""
        if need not in self.skips:
            return False
        reason = self.skips[need]
        if need == "strace" and shutil.which("strace") is None and os.environ.get("CI") == "true":
            self.report(name, [reason])
        else:
            print(f"skip {name} ({need}: {reason})")
        return True

    def answered(self, env, prefix="", sock=None, request_id=1, within=None):
        """A problem text unless `env` is answered as the CGI program
        answers it (within `within` seconds where given)."""
        return self.answered_by(self.responder, env, prefix, sock, request_id, within)

    def answered_by(self, responder, env, prefix="", sock=None, request_id=1, within=None):
        started = time.monotonic()
        try:
            got = responder.ask(env, sock=sock, keep=sock is not None, request_id=request_id, timeout=within)
        except TimeoutError:
            return f"{prefix}no reply within {within} s"
        except (OSError, fcgi.ConnectionEnded, ValueError) as error:
            return f"{prefix}{error!r}"
        elapsed = time.monotonic() - started
        problem = differences(self.oracle(env), got)
        if not problem and within is not None and elapsed > within:
            problem = f"answered after {elapsed:.1f} s, not within {within} s"
        return prefix + problem if problem else None

    def reply(self, env, request_id=1):
        """The outline of the CGI program's reply to `env` as request
        `request_id`."""
        return fcgi.outline_of(self.oracle(env), request_id)

    def stream_faults(self):
        """Record streams that no sound client sends, each the whole of one
        connection: the connection ends, nothing else does. What the
        responder sends back is the protocol's answer, or nothing."""
        base = variables(self.folder, ";bytes=0-99")
        pairs = fcgi.name_value_pairs(base)
        nothing = []
        rows = [
            ("bytes that are not records", b"GET /cgi-bin/folia.cgi/docs/guide HTTP/1.1\r\n\r\n", nothing),
            ("a record of version 2", fcgi.record(fcgi.BEGIN_REQUEST, b"\0\1\0\0\0\0\0\0", version=2), nothing),
            ("a header cut short", fcgi.begin()[:5], nothing),
            ("a begin record cut short", fcgi.begin()[:12], nothing),
            ("a begin record whose body is shorter than 8 bytes",
             fcgi.record(fcgi.BEGIN_REQUEST, b"\0\1\0") + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.PARAMS)
             + fcgi.record(fcgi.STDIN), nothing),
            ("parameters cut short", fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs)[:40], nothing),
            ("parameters without their end", fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs), nothing),
            ("parameters before any begin record", fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.PARAMS),
             nothing),
            # 0x7fffffff twice: the sum of the two lengths overflows an int.
            ("name and value lengths whose sum overflows",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\xff\xff\xff\xff\xff\xff\xff\xffabc") + fcgi.record(fcgi.PARAMS),
             nothing),
            ("a name length of 2^31 - 1",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\xff\xff\xff\xff\xff\xff\xff\xfe" + b"A" * 64), nothing),
            # Each below 2^31 - 1, together past 2^31: a negative int size.
            *[(f"name and value lengths of {name} and {value}",
               fcgi.begin()
               + fcgi.record(fcgi.PARAMS, fcgi.length_prefix(name) + fcgi.length_prefix(value) + b"A" * 64),
               nothing)
              for name, value in [(2**31 - 2, 2**31 - 2), (2**30, 2**30), (2**31 - 2, 1)]],
            ("a name longer than the parameters",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\x7f\x7fabc") + fcgi.record(fcgi.PARAMS), nothing),
            ("a role the protocol does not have", fcgi.request_bytes(base, role=9),
             [("end", 1, b"", b"", 0, fcgi.UNKNOWN_ROLE)]),
            ("a connection closed right after its begin record", fcgi.begin(), nothing),
            # An abort is answered as the end of its request, without output.
            ("an abort record before the parameters end",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.ABORT_REQUEST),
             [("end", 1, b"", b"", 0, fcgi.REQUEST_COMPLETE)]),
            # Whether the request is answered before the abort is read is the
            # responder's turn of events: either answer is the protocol's.
            ("an abort record right behind the request", fcgi.request_bytes(base) + fcgi.record(fcgi.ABORT_REQUEST),
             ([self.reply(base)], [("end", 1, b"", b"", 0, fcgi.REQUEST_COMPLETE)])),
            # Another id is a second request on the connection, which ends
            # before either has its parameters; the same id again is a
            # broken stream.
            ("a second request begun inside the first, neither complete",
             fcgi.begin() + fcgi.begin(request_id=2) + fcgi.record(fcgi.PARAMS, pairs), nothing),
            ("a second begin record of the same id inside a request",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs) + fcgi.begin() + fcgi.record(fcgi.PARAMS)
             + fcgi.record(fcgi.STDIN), nothing),
            ("a management record of unknown type", fcgi.record(99, b"", request_id=0),
             [(fcgi.UNKNOWN_TYPE, 0, b"\x63" + b"\0" * 7)]),
            ("a request for the responder's values",
             fcgi.record(fcgi.GET_VALUES, fcgi.name_value_pairs({"FCGI_MAX_CONNS": "", "FCGI_MPXS_CONNS": ""}),
                         request_id=0),
             [("values", 0, (("FCGI_MAX_CONNS", VALUES["FCGI_MAX_CONNS"]),
                             ("FCGI_MPXS_CONNS", VALUES["FCGI_MPXS_CONNS"])))]),
        ]
        for name, data, expected in rows:
            try:
                got = fcgi.outline(fcgi.parse_records(send_raw(self.responder, data)))
                answers = expected if isinstance(expected, tuple) else (expected,)
                problem = None if got in answers else " or ".join(fcgi.outline_problem(a, got) for a in answers)
            except OSError as error:
                problem = f"sending: {error!r}"
            self.check(f"stream fault: {name}", [problem])

    def management(self):
        """GET_VALUES, answered at once with what this process does, each
        name it knows once however often it is asked; the connection goes
        on to a request."""
        known = list(VALUES)
        # As many names as one record holds, known and unknown, over and over.
        group = known + ["FCGI_UNKNOWN_NAME", "X"]
        many = group * (fcgi.MAX_CONTENT // len(fcgi.name_value_pairs([(n, "") for n in group])))
        rows = [
            ("a name asked four times, a request right behind it", ["FCGI_MPXS_CONNS"] * 4, True),
            ("every name asked again and again among unknown ones, in a record of 64 KiB", many, True),
            ("no name at all", [], True),
            ("every name once, on a connection left open: answered before anything follows", known, False),
        ]
        for name, names, at_once in rows:
            expected = [("values", 0, tuple(sorted((n, VALUES[n]) for n in set(names) if n in VALUES)))]
            problems = []
            try:
                sock = self.responder.connect(LIVE_SECONDS)
                with sock:
                    if at_once:
                        sock.sendall(fcgi.get_values(names) + fcgi.request_bytes(self.probe))
                        records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                        problems.append(fcgi.outline_problem(expected + [self.reply(self.probe)], fcgi.outline(records),
                                                        ended))
                    else:
                        sock.sendall(fcgi.get_values(names))
                        records = [fcgi.read_record(sock)]
                        problems.append(fcgi.outline_problem(expected, fcgi.outline(records)))
                        problems.append(self.answered(self.probe, "then a request: ", sock, within=LIVE_SECONDS))
            except TimeoutError:
                problems.append(f"no answer within {LIVE_SECONDS} s")
            except (OSError, fcgi.ConnectionEnded, ValueError) as error:
                problems.append(repr(error))
            self.check(f"GET_VALUES: {name}", problems)

    def requests_in_the_protocol(self):
        """Requests that a client may send, answered as the CGI program
        answers the same variables."""
        folder = self.folder
        spread = variables(folder, ";bytes=0-99", **{f"X_LARGE_{i}": "v" * 65536 for i in range(16)})
        self.check("a parameter block of 1 MiB is answered", [self.answered(spread)])
        # No process environment holds one value of 1 MiB; the reply is the
        # one without it.
        plain = variables(folder, ";bytes=0-99")
        try:
            got = self.responder.ask(dict(plain, X_LARGE="v" * (1 << 20)))
            problem = differences(self.oracle(plain), got)
        except (OSError, fcgi.ConnectionEnded, ValueError) as error:
            problem = repr(error)
        self.check("a parameter of 1 MiB is answered", [problem])
        self.check("a request without parameters is the usage failure", [self.answered({})])

        sock = self.responder.connect()
        problems = [self.answered(env, f"request {request_id}: ", sock, request_id)
                    for request_id, env in [(1, variables(folder, ";size")),
                                            (7, variables(folder, ";bytes=0-9", "no-such-file")),
                                            (65535, variables(folder, ";bytes=0-8192"))]]
        sock.close()
        self.check("three requests on one kept connection", problems)

        # A failure leaves errno as it found it; the next request's report
        # must carry its own.
        self.check("a short read after a failed open reports its own errno",
                   [self.answered(variables(folder, ";bytes=0-9", "no-such-file")),
                    self.answered(variables(folder, ";bytes=0-3", "eleven"))])

        for role, name in [(fcgi.AUTHORIZER, "Authorizer"), (3, "Filter")]:
            reply = send_raw(self.responder, fcgi.request_bytes(variables(folder, ";size"), role=role, request_id=3))
            expected = [("end", 3, b"", b"", 0, fcgi.UNKNOWN_ROLE)]
            self.check(f"a request of role {name} is refused as of an unknown role, without output",
                       [fcgi.outline_problem(expected, fcgi.outline(fcgi.parse_records(reply)))])

    def kept_connections(self):
        """Kept connections: records that end, refuse or interrupt a
        request, or go beside it; once they are answered, the next request
        on the same connection, as a web server sends it."""
        folder = self.folder
        env = variables(folder, ";bytes=0-99")
        size = variables(folder, ";size")
        pairs = fcgi.name_value_pairs(env)
        keep = fcgi.KEEP_CONNECTION
        half = len(pairs) // 2
        rows = [
            ("an abort in the middle of the parameters is answered",
             fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:half]) + fcgi.record(fcgi.ABORT_REQUEST),
             [("end", 1, b"", b"", 0, fcgi.REQUEST_COMPLETE)]),
            # The abort of the request answered comes before the next request.
            ("an abort after the reply is ignored", fcgi.request_bytes(env, 1, keep=True), [self.reply(env)],
             fcgi.record(fcgi.ABORT_REQUEST)),
            ("a second request begun in the middle of the first: each answered once complete",
             fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:half]) + fcgi.begin(flags=keep, request_id=2)
             + fcgi.record(fcgi.PARAMS, pairs[half:]) + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(size), 2)
             + fcgi.record(fcgi.PARAMS, request_id=2) + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN)
             + fcgi.record(fcgi.STDIN, request_id=2),
             [self.reply(size, 2), self.reply(env)]),
            ("records of another request id are left alone",
             fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(size), 9)
             + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.ABORT_REQUEST, request_id=9)
             + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"body of another", 9) + fcgi.record(fcgi.STDIN),
             [self.reply(env)]),
            ("a role other than Responder is refused", fcgi.request_bytes(size, 1, keep=True, role=fcgi.AUTHORIZER),
             [("end", 1, b"", b"", 0, fcgi.UNKNOWN_ROLE)]),
            ("a request body of 200 KiB is read and left",
             fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.PARAMS)
             + fcgi.records(fcgi.STDIN, b"b" * (200 << 10)) + fcgi.record(fcgi.STDIN),
             [self.reply(env)]),
        ]
        for name, data, expected, *after in rows:
            problems = []
            try:
                with self.responder.connect(LIVE_SECONDS) as sock:
                    sock.sendall(data)
                    records, ended = fcgi.read_records(sock, len(expected), LIVE_SECONDS)
                    problems.append(fcgi.outline_problem(expected, fcgi.outline(records), ended))
                    if not problems[-1]:
                        sock.sendall(b"".join(after))
                        problems.append(self.answered(self.probe, "then the next request: ", sock, 4, LIVE_SECONDS))
            except OSError as error:
                problems.append(repr(error))
            self.check(f"kept connection: {name}, then the next request", problems)

        # A kept request answered before its body has ended keeps its place;
        # a refused request without FCGI_KEEP_CONN then makes the connection
        # take no more, and the end of the first one's body (or a begin
        # record of its id) leaves it nothing: it closes once the peer ends.
        endings = [("the body's end", fcgi.record(fcgi.STDIN, request_id=3)),
                   ("a begin record of its id", fcgi.begin(flags=keep, request_id=3))]
        for ending, data in endings:
            problems = []
            try:
                with self.responder.connect(LIVE_SECONDS) as sock:
                    sock.sendall(fcgi.begin(flags=keep, request_id=3) + fcgi.records(fcgi.PARAMS, pairs, 3)
                                 + fcgi.record(fcgi.PARAMS, request_id=3) + fcgi.record(fcgi.STDIN, b"half", 3))
                    records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                    problems.append(fcgi.outline_problem([self.reply(env, 3)], fcgi.outline(records), ended))
                    sock.sendall(fcgi.begin(fcgi.AUTHORIZER, 0, 1))
                    records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                    problems.append(fcgi.outline_problem([("end", 1, b"", b"", 0, fcgi.UNKNOWN_ROLE)],
                                                         fcgi.outline(records), ended))
                    sock.sendall(data)
                    sock.shutdown(socket.SHUT_WR)
                    closed, rest = fcgi.wait_closed(sock, LIVE_SECONDS)
                    if not closed or rest:
                        problems.append(f"{'closed' if closed else 'still open'} with {rest!r} "
                                        f"{LIVE_SECONDS} s after the peer ended")
            except OSError as error:
                problems.append(repr(error))
            self.check(f"kept connection: a request answered before its body ended, a refused one not kept, then "
                       f"{ending}: closed once the peer ends", problems)

        # Two kept connections, each between its requests while the other is
        # answered.
        problems = []
        socks = []
        try:
            socks = [self.responder.connect(LIVE_SECONDS), self.responder.connect(LIVE_SECONDS)]
            for turn, env in enumerate([size, variables(folder, ";bytes=0-9", "no-such-file"), env]):
                for label, sock in zip(("first", "second"), socks):
                    problems.append(self.answered(env, f"{label} connection, request {turn + 1}: ", sock, turn + 1,
                                                  LIVE_SECONDS))
                if any(problems):
                    break
        except OSError as error:
            problems.append(repr(error))
        finally:
            for sock in socks:
                sock.close()
        self.check("three requests on each of two kept connections, in turn", problems)

    def pipelined(self):
        """Several requests on one kept connection before any is answered:
        of one id, one after another (as a web server that reuses its id
        would pipeline them), and of several ids at once (as HAProxy
        multiplexes), past what one connection carries at once. Each is
        answered exactly, and the same bytes give the same answers however
        they arrive: in one write, and one byte a write."""
        folder = self.folder
        keep = fcgi.KEEP_CONNECTION
        envs = [variables(folder, ";size"), variables(folder, ";bytes=0-99"),
                variables(folder, ";bytes=0-9", "no-such-file"), variables(folder, f";bytes=0-{BIG - 1}", "big"),
                variables(folder, QUERY_STRING="debug"), variables(folder), variables(folder, ";bytes=20-10"),
                variables(folder, ";bytes=0-8191"), variables(folder, ";size", "eleven")]

        def begun(env, request_id):
            return fcgi.begin(flags=keep, request_id=request_id) + fcgi.records(
                fcgi.PARAMS, fcgi.name_value_pairs(env), request_id)

        def ended(request_id):
            return fcgi.record(fcgi.PARAMS, request_id=request_id) + fcgi.record(fcgi.STDIN, request_id=request_id)

        ids = [2 * n + 1 for n in range(MAX_CONNECTION_REQUESTS + 1)]
        rows = [
            ("five requests of one id", b"".join(fcgi.request_bytes(env, 1, keep=True) for env in envs[:5]),
             [self.reply(env) for env in envs[:5]]),
            # HAProxy's odd ids, each request whole before the next begins.
            (f"{len(ids)} requests of rising ids, whole one after another",
             b"".join(fcgi.request_bytes(env, request_id, keep=True) for env, request_id in zip(envs, ids)),
             [self.reply(env, request_id) for env, request_id in zip(envs, ids)]),
            # Every request begun before any has its parameters: one more
            # than a connection carries is refused.
            (f"{len(ids)} requests begun at once, their parameters ended in turn",
             b"".join(begun(env, request_id) for env, request_id in zip(envs, ids))
             + b"".join(ended(request_id) for request_id in ids),
             [self.reply(env, request_id) for env, request_id in zip(envs, ids[:-1])]
             + [("end", ids[-1], b"", b"", 0, fcgi.CANT_MPX_CONN)]),
            ("requests interleaved with values, an abort and another id's records",
             begun(envs[0], 1) + fcgi.get_values(["FCGI_MPXS_CONNS"]) + begun(envs[1], 3)
             + fcgi.record(fcgi.ABORT_REQUEST, request_id=1) + fcgi.record(fcgi.STDIN, b"body", 9) + ended(3)
             + fcgi.request_bytes(envs[2], 1, keep=True),
             [("values", 0, (("FCGI_MPXS_CONNS", VALUES["FCGI_MPXS_CONNS"]),)), ("end", 1, b"", b"", 0, 0),
              self.reply(envs[1], 3), self.reply(envs[2], 1)]),
        ]
        for name, data, expected in rows:
            for how in ("in one write", "one byte a write"):
                problems = []
                try:
                    with self.responder.connect(LIVE_SECONDS) as sock:
                        # Read as a web server reads, while it sends: a
                        # responder reads no more while its replies wait.
                        answers = []
                        reader = threading.Thread(target=lambda: answers.append(
                            fcgi.read_records(sock, len(expected), LIVE_SECONDS * 2)))
                        reader.start()
                        try:
                            if how == "in one write":
                                sock.sendall(data)
                            else:
                                for at in range(len(data)):
                                    sock.sendall(data[at:at + 1])
                                    time.sleep(0.0002)
                        finally:
                            reader.join()
                        records, ended_stream = answers[0]
                        # Requests of several ids are answered side by side:
                        # a span's end may come after the answers begun after it.
                        got = sorted(fcgi.outline(records), key=lambda item: str(item[:2]))
                        problems.append(fcgi.outline_problem(sorted(expected, key=lambda item: str(item[:2])), got,
                                                             ended_stream))
                        if not problems[-1]:
                            problems.append(self.answered(self.probe, "then the next request: ", sock, 4, LIVE_SECONDS))
                except OSError as error:
                    problems.append(repr(error))
                self.check(f"pipelined on a kept connection: {name}, {how}", problems)

    def slots(self):
        """The connections one process holds: past FCGI_MAX_CONNS a new
        connection takes the slot of the oldest idle kept one, which the
        responder closes, and never that of a connection whose request body
        is still coming; with no idle kept connection it waits for a free
        slot. Connections whose requests are answered, their bodies still
        coming, count apart."""
        problems = []
        kept = []
        body = fcgi.begin(flags=fcgi.KEEP_CONNECTION) + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(self.probe)) \
            + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"the first half of a body")
        try:
            # The oldest: answered, its body still coming.
            posting = self.responder.connect(LIVE_SECONDS)
            kept.append(posting)
            posting.sendall(body)
            records, ended = fcgi.read_records(posting, 1, LIVE_SECONDS)
            problems.append(fcgi.outline_problem([self.reply(self.probe)], fcgi.outline(records), ended))
            # It counts apart from the connections held: MAX_CONNECTIONS
            # beside it fill the process.
            for number in range(2, MAX_CONNECTIONS + 2):
                kept.append(self.responder.connect(LIVE_SECONDS))
                problems.append(self.answered(self.probe, f"kept connection {number}: ", kept[-1], within=LIVE_SECONDS))
                if any(problems):
                    break
            else:
                problems.append(self.answered(self.probe, "a connection past the bound: ", within=LIVE_SECONDS))
                closed, data = fcgi.wait_closed(kept[1], LIVE_SECONDS)
                if not closed or data:
                    problems.append(f"the oldest idle kept connection is {'closed' if closed else 'open'} and sent "
                                    f"{data!r} {LIVE_SECONDS} s after a connection past the bound was answered")
                # The web server finds its oldest connection closed before it
                # sends on it: its next request goes on a new connection.
                problems.append(self.answered(self.probe, "the request that would have used it: ", within=LIVE_SECONDS))
                posting.sendall(fcgi.record(fcgi.STDIN, b" and the second") + fcgi.record(fcgi.STDIN))
                problems.append(self.answered(self.probe, "the connection whose body was coming, again: ", posting, 2,
                                              LIVE_SECONDS))
                for number, sock in enumerate(kept[2:], 3):
                    problems.append(self.answered(self.probe, f"kept connection {number} again: ", sock, 2,
                                                  LIVE_SECONDS))
                    if any(problems):
                        break
        except OSError as error:
            problems.append(repr(error))
        finally:
            for sock in kept:
                sock.close()
        self.check(f"{MAX_CONNECTIONS} idle kept connections beside an older one still sending its body, and one "
                   "more: the oldest idle one closes, every other is answered", problems)

        problems = []
        draining = []
        try:
            # Each answered with its body still coming: none of them needs
            # more than the body's end or its web server's next request.
            for number in range(1, MAX_CONNECTIONS + DRAINING_EXTRA + 1):
                sock = self.responder.connect(LIVE_SECONDS)
                draining.append(sock)
                sock.sendall(body)
                records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                problem = fcgi.outline_problem([self.reply(self.probe)], fcgi.outline(records), ended)
                if problem:
                    problems.append(f"draining connection {number}: {problem}")
                    break
            else:
                problems.append(self.answered(self.probe, "a connection beside them: ", within=LIVE_SECONDS))
                # As Apache does: the next request of the same id, the rest
                # of the body never sent; or the body's end, then the next.
                for number, sock in enumerate(draining, 1):
                    if number % 2 == 0:
                        sock.sendall(fcgi.record(fcgi.STDIN))
                    problems.append(self.answered(self.probe, f"draining connection {number} again: ", sock,
                                                  within=LIVE_SECONDS))
                    if any(problems):
                        break
        except OSError as error:
            problems.append(repr(error))
        finally:
            for sock in draining:
                sock.close()
        self.check(f"{MAX_CONNECTIONS + DRAINING_EXTRA} kept connections answered while their bodies still come, "
                   "and one more: it is answered at once, and each of them takes its next request", problems)

        problems = []
        silent = []
        waiting = None
        try:
            silent = [self.responder.connect(LIVE_SECONDS) for _ in range(MAX_CONNECTIONS)]
            waiting = self.responder.connect(LIVE_SECONDS)
            waiting.sendall(fcgi.request_bytes(self.probe))
            readable, _, _ = select.select([waiting], [], [], 1)
            if readable:
                problems.append(f"answered while {MAX_CONNECTIONS} other connections hold every slot")
            silent.pop(0).close()
            records, ended = fcgi.read_records(waiting, 1, LIVE_SECONDS)
            problems.append(fcgi.outline_problem([self.reply(self.probe)], fcgi.outline(records), ended))
        except OSError as error:
            problems.append(repr(error))
        finally:
            for sock in silent + ([waiting] if waiting else []):
                sock.close()
        self.check(f"{MAX_CONNECTIONS} connections that send nothing: the next waits for a free slot, "
                   "then is answered at once", problems)

    def output_bound(self):
        """What waits for readers that take nothing is bounded for the
        whole process, and holds back only the spans: beside readers that
        never read their 64 MiB spans, new requests are answered at once, one
        after another, and the resident memory stays under the bound."""
        readers = []
        problems = []
        huge = fcgi.request_bytes(variables(self.folder, f";bytes=0-{HUGE - 1}", "huge"))
        try:
            for _ in range(STALLED_READERS):
                readers.append(self.responder.connect(LIVE_SECONDS))
                readers[-1].sendall(huge)
            # Each reader's reply has begun when its first bytes are in.
            unanswered = list(readers)
            deadline = time.monotonic() + LIVE_SECONDS
            while unanswered and time.monotonic() < deadline:
                readable, _, _ = select.select(unanswered, [], [], max(0.0, deadline - time.monotonic()))
                unanswered = [sock for sock in unanswered if sock not in readable]
            if unanswered:
                problems.append(f"{len(unanswered)} of {STALLED_READERS} span requests not begun")
            for number in range(NEW_REQUESTS):
                problem = self.answered(self.probe, f"new request {number + 1}: ", within=LIVE_SECONDS)
                if problem:
                    problems.append(problem)
                    break
            if "memory" not in self.skips:
                resident = self.responder.resident_kib()
                if resident >= OUTPUT_RESIDENT_BOUND_KIB:
                    problems.append(f"{resident:,} KiB resident")
        except OSError as error:
            problems.append(repr(error))
        finally:
            for sock in readers:
                sock.close()
        # Each reader gone during its reply is reported, as any.
        self.responder.descriptors()
        log = self.responder.standard_error()[len(self.reported):]
        lines = log.splitlines(keepends=True)
        if len(lines) > STALLED_READERS or not all(CONNECTION_REPORT.fullmatch(line) for line in lines):
            problems.append(f"expected a report of each lost connection, got {log[:300]!r}")
        self.reported += log
        self.check(f"{STALLED_READERS} readers that never read their 64 MiB spans: {NEW_REQUESTS} new requests "
                   f"answered at once{', the resident memory under the bound' if 'memory' not in self.skips else ''}",
                   problems)

    def deadlines(self):
        """Connections that hold only themselves: beside connections that
        send nothing, stop inside a request or never read their reply, new
        requests are answered at once; the responder closes the stalled
        ones after the deadline, and a kept connection idle between its
        requests stays. All of them wait out the deadline together."""
        pairs = fcgi.name_value_pairs(self.probe)
        params = fcgi.record(fcgi.PARAMS, pairs)
        # Each row: what the connection sends at once, then one piece a
        # second. The deadline counts from the first begin record, whatever
        # comes after it.
        keep = fcgi.KEEP_CONNECTION
        stalled = [
            ("a new connection that never sends a byte", b"", []),
            ("a connection that stops inside a record header", fcgi.begin()[:5], []),
            ("a connection that stops after its begin record", fcgi.begin(), []),
            ("a connection that stops inside its parameters", fcgi.begin() + params[:40], []),
            ("a connection that stops before the end of its parameters", fcgi.begin() + params, []),
            ("a connection whose parameters trickle in, a byte a second", fcgi.begin() + params[:8],
             [params[i:i + 1] for i in range(8, len(params))]),
            ("a kept connection that aborts its request and begins another every second",
             fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:20]),
             [fcgi.record(fcgi.ABORT_REQUEST) + fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:20])] * 60),
        ]
        pieces = {name: list(rest) for name, _, rest in stalled}
        aborted = fcgi.record(fcgi.END_REQUEST, fcgi.end_request())
        held = []
        kept = reader = None
        huge = variables(self.folder, f";bytes=0-{HUGE - 1}", "huge")
        try:
            for name, data, _ in stalled:
                since = time.monotonic()
                sock = self.responder.connect(LIVE_SECONDS)
                sock.sendall(data)
                held.append((name, sock, since))
            kept = self.responder.connect(LIVE_SECONDS)
            kept_problems = [self.answered(self.probe, "its first request: ", kept, 1, LIVE_SECONDS)]
            reader = self.responder.connect(LIVE_SECONDS)
            reader.sendall(fcgi.request_bytes(huge))
            reader_since = time.monotonic()
            readable, _, _ = select.select([reader], [], [], LIVE_SECONDS)
            live = [None if readable else f"the reader that never reads got no byte within {LIVE_SECONDS} s"]
            live += [self.answered(env, f"{what}: ", within=LIVE_SECONDS)
                     for what, env in [("a span of 1000 bytes", self.probe),
                                       ("a span of 3 MiB", variables(self.folder, f";bytes=0-{BIG - 1}", "big")),
                                       ("a debug listing", variables(self.folder, QUERY_STRING="debug"))]]
            self.report("beside connections stalled in every way and a reader that never reads, "
                        "new requests are answered at once", live)

            closed = {}
            got = {name: b"" for name, _, _ in held}
            end = held[0][2] + REQUEST_DEADLINE + DEADLINE_SLACK
            next_trickle = time.monotonic() + 1
            while len(closed) < len(held) and time.monotonic() < end:
                waiting = [sock for name, sock, _ in held if name not in closed]
                readable, _, _ = select.select(waiting, [], [], 0.2)
                now = time.monotonic()
                for name, sock, since in held:
                    if sock in readable:
                        try:
                            data = sock.recv(1 << 16)
                        except OSError:
                            data = b""
                        got[name] += data
                        if not data:
                            closed[name] = now - since
                if now >= next_trickle:
                    for name, sock, _ in held:
                        if pieces[name] and name not in closed:
                            try:
                                sock.send(pieces[name].pop(0))
                            except OSError:
                                pass
                    next_trickle += 1
            for name, _, _ in held:
                problems = []
                if name not in closed:
                    problems.append(f"still open {REQUEST_DEADLINE + DEADLINE_SLACK} s after it was opened")
                elif closed[name] < REQUEST_DEADLINE - DEADLINE_EARLY:
                    problems.append(f"closed {closed[name]:.1f} s after it was opened, before the deadline "
                                    f"of {REQUEST_DEADLINE} s")
                # An abort is answered by its request's end, and nothing else.
                answers = got[name].replace(aborted, b"") if "aborts" in name else got[name]
                if answers:
                    problems.append(f"sent {got[name][:200]!r}")
                self.report(f"{name}: closed after the deadline", problems)

            # The reader's reply stops when its socket is full; the
            # responder closes it a deadline later, cutting the reply.
            until = reader_since + WRITE_DEADLINE + DEADLINE_SLACK
            while time.monotonic() < until and connections_held(self.responder.process.pid) > 1:
                time.sleep(0.2)
            try:
                data = fcgi.read_to_end(reader, timeout=LIVE_SECONDS)
            except TimeoutError:
                data = None
            reader.close()
            reader = None
            expected = self.oracle(huge).stdout
            problems = []
            if data is None:
                problems.append(f"still open {WRITE_DEADLINE + DEADLINE_SLACK} s after its request")
            else:
                outline = fcgi.outline(fcgi.parse_records(data))
                if [entry[0] for entry in outline] != ["cut"]:
                    problems.append(f"expected a reply cut short, got {fcgi.shown(outline)}")
                elif not expected.startswith(outline[0][2]) or not outline[0][2]:
                    problems.append(f"the {len(outline[0][2])} bytes of the reply are not the start of the span's")
            self.report("a reader that never reads its 64 MiB span: the reply is cut after the write deadline",
                        problems)

            closed, data = fcgi.wait_closed(kept, 0)
            if closed or data:
                kept_problems.append(f"{'closed' if closed else 'sent'} {data!r} while idle between requests")
            else:
                kept_problems.append(self.answered(self.probe, "after the deadline: ", kept, 2, LIVE_SECONDS))
        except OSError as error:
            self.report("connections stalled beside live ones", [repr(error)])
            kept_problems = []
        finally:
            for sock in [sock for _, sock, _ in held] + [kept, reader]:
                if sock is not None:
                    sock.close()
        self.check("a kept connection idle between its requests stays past the deadline", kept_problems)

    def limits(self):
        """The parameters of one request are capped: a block past the cap,
        or more variables than allowed, closes the connection without a
        reply, and what the block held is given back."""
        plain = variables(self.folder, ";bytes=0-99")
        filler = lambda count: {f"X_FILL_{i:02}": "v" * 65000 for i in range(count)}  # noqa: E731
        pair = len(fcgi.name_value_pairs({"X_FILL_00": "v" * 65000}))
        under = (PARAMS_CAP - 8192) // pair
        # No process environment holds 2 MiB; the reply is the one without
        # the filler, which the program does not read.
        try:
            got = self.responder.ask(dict(plain, **filler(under)), timeout=LIVE_SECONDS)
            problem = differences(self.oracle(plain), got)
        except (OSError, fcgi.ConnectionEnded, ValueError) as error:
            problem = repr(error)
        self.check(f"a parameter block just under the cap ({under * pair:,} bytes) is answered", [problem])

        measure = "memory" not in self.skips
        before = self.responder.resident_kib() if measure else None
        over = dict(plain, **filler(PARAMS_CAP // pair + 2))
        problems = [self.refused(fcgi.request_bytes(over))]
        if measure:
            self.responder.descriptors()
            after = self.responder.resident_kib()
            if after - before > RESIDENT_MARGIN_KIB:
                problems.append(f"resident memory {before:,} KiB before, {after:,} KiB after the connection closed")
        self.check(f"a parameter block past the cap closes its connection without a reply"
                   f"{', and its memory is given back' if measure else ''}", problems)

        count = lambda n: dict(plain, **{f"X_{i:04}": "1" for i in range(n - len(plain))})  # noqa: E731
        self.check(f"{MAX_VARIABLES} variables are answered",
                   [self.answered(count(MAX_VARIABLES), within=LIVE_SECONDS)])
        self.check(f"{MAX_VARIABLES + 1} variables close the connection without a reply",
                   [self.refused(fcgi.request_bytes(count(MAX_VARIABLES + 1)))])

    def refused(self, data):
        """A problem text unless the responder closes the connection that
        sends `data` without a byte, at once (it may close before the
        stream is all sent)."""
        try:
            with self.responder.connect(LIVE_SECONDS) as sock:
                try:
                    sock.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                closed, got = fcgi.wait_closed(sock, LIVE_SECONDS)
        except OSError as error:
            return repr(error)
        if not closed:
            return f"the connection is still open {LIVE_SECONDS} s after its stream"
        if got:
            return f"the responder sent {fcgi.shown(fcgi.outline(fcgi.parse_records(got)))}"
        return None

    def lingering(self):
        """A reply done while its request body still comes: the reply is
        whole, the responder shuts its side, takes input for a while and
        closes, and meanwhile answers others at once."""
        env = variables(self.folder, ";bytes=0-99")
        problems = []
        stop = threading.Event()
        refused = []

        def trickle(sock):
            started = time.monotonic()
            while not stop.is_set() and time.monotonic() - started < 3 * LINGER_DEADLINE:
                try:
                    sock.send(fcgi.record(fcgi.STDIN, b"y"))
                except OSError:
                    refused.append(time.monotonic() - started)
                    return
                stop.wait(0.25)

        try:
            with self.responder.connect(LIVE_SECONDS) as sock:
                sock.sendall(fcgi.begin() + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(env))
                             + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"x" * 100))
                records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                problems.append(fcgi.outline_problem([self.reply(env)], fcgi.outline(records), ended))
                sender = threading.Thread(target=trickle, args=(sock,))
                sender.start()
                try:
                    problems.append(self.answered(self.probe, "a request meanwhile: ", within=LIVE_SECONDS))
                    closed, data = fcgi.wait_closed(sock, LIVE_SECONDS)
                    if not closed or data:
                        problems.append(f"after its reply the responder {'sent' if closed else 'kept open'} {data!r}")
                    sender.join(4 * LINGER_DEADLINE)
                finally:
                    stop.set()
                    sender.join()
                if not refused:
                    problems.append(f"input still taken {3 * LINGER_DEADLINE} s after the reply")
        except OSError as error:
            problems.append(repr(error))
        self.check("a request body still coming after the reply: the responder lingers a while, "
                   "answering others", problems)

    def no_reset(self):
        """A record the web server sends while a reply is being written (a
        GET_VALUES, say) is never read on a connection that closes after
        its reply: the close must not answer it with a reset, which destroys
        the reply's tail before the web server has read it. Over a unix
        socket and TCP, 50 replies of 1 MiB with a GET_VALUES 2 ms after the
        request, and one of 64 MiB with a GET_VALUES during it: each whole,
        with its end record, then the end of the stream."""
        runs = [(variables(self.folder, f";bytes=0-{(1 << 20) - 1}", "big"), 0.002)] * 50
        runs.append((variables(self.folder, f";bytes=0-{HUGE - 1}", "huge"), 0.05))
        expected = {id(env): self.oracle(env).stdout for env, _ in runs[-2:]}

        def reply_problem(responder, env, pause):
            with responder.connect(LIVE_SECONDS * 4) as sock:
                sock.sendall(fcgi.request_bytes(env))
                time.sleep(pause)
                sock.sendall(fcgi.get_values(["FCGI_MAX_CONNS"]))
                data = []
                while True:
                    try:
                        chunk = sock.recv(1 << 20)
                    except ConnectionResetError:
                        return f"reset after {sum(map(len, data)):,} bytes"
                    if not chunk:
                        break
                    data.append(chunk)
            found = fcgi.parse_records(b"".join(data))
            stdout = b"".join(content for kind, _, content in found if kind == fcgi.STDOUT)
            if not found or found[-1][0] != fcgi.END_REQUEST:
                return f"no end record after {len(stdout):,} bytes of output"
            if stdout != expected[id(env)]:
                return f"{len(stdout):,} bytes of output, not the {len(expected[id(env)]):,} of the reply"
            return None

        for kind in ("unix", "TCP"):
            responder = self.responder
            if kind == "TCP":
                responder = fcgi.Responder(self.program, self.folder, wrapper=self.wrapper, address=("127.0.0.1", 0))
            problems = []
            try:
                for number, (env, pause) in enumerate(runs, 1):
                    problem = reply_problem(responder, env, pause)
                    if problem:
                        problems.append(f"run {number}: {problem}")
                        break
            except OSError as error:
                problems.append(repr(error))
            name = f"a record sent during a reply on a closing connection ({kind}): no reset, each reply whole"
            if kind == "TCP":
                responder.process.send_signal(signal.SIGTERM)
                self.report(name, problems + ending_problems(responder, "SIGTERM"))
            else:
                self.check(name, problems)

    def reader_gone(self):
        """The web server closes the connection in the middle of a reply too
        large for the socket's buffers: one line on the responder's standard
        error, and the next request is served."""
        sock = self.responder.connect()
        sock.sendall(fcgi.request_bytes(variables(self.folder, f";bytes=0-{HUGE - 1}", "huge")))
        fcgi.read_exactly(sock, 1 << 16)
        sock.close()
        problems = [self.answered(self.probe, "the request after: ")]
        # The report may come after the next request is answered: the
        # responder can take that one in a turn before the lost connection's.
        deadline = time.monotonic() + LIVE_SECONDS
        log = self.responder.standard_error()[len(self.reported):]
        while not log and time.monotonic() < deadline:
            time.sleep(0.05)
            log = self.responder.standard_error()[len(self.reported):]
        if not CONNECTION_REPORT.fullmatch(log):
            problems.append(f"expected one report of the lost connection, got {log!r}")
        self.reported += log
        self.check("a reader gone during a reply", problems)

    def span_memory(self):
        """A responder of its own serves a span of 1 GiB, sent as its
        reader takes it: the reply is the CGI program's, and the
        responder's resident memory never reaches the bound."""
        name = f"a span of 1 GiB: the responder's resident memory stays under {RESIDENT_BOUND_KIB >> 10} MiB"
        if self.skipped(name, "memory"):
            return
        env = variables(self.folder, f";bytes=0-{GIANT - 1}", "giant")
        responder = fcgi.Responder(self.program, self.folder)
        problems = []
        try:
            with responder.connect(60) as sock:
                sock.sendall(fcgi.request_bytes(env))
                digest = hashlib.sha256()
                length = 0
                while True:
                    kind, request_id, content = fcgi.read_record(sock)
                    if kind == fcgi.STDOUT:
                        digest.update(content)
                        length += len(content)
                    elif kind == fcgi.END_REQUEST:
                        status = struct.unpack(">i", content[:4])[0]
                        break
            peak = responder.resident_kib("VmHWM")
            if (length, digest.hexdigest(), status) != self.oracle.digest(env):
                problems.append(f"the reply ({length:,} bytes, status {status}) is not the CGI program's")
            if peak >= RESIDENT_BOUND_KIB:
                problems.append(f"peak resident memory {peak:,} KiB")
        except (OSError, fcgi.ConnectionEnded, ValueError) as error:
            problems.append(repr(error))
        responder.process.send_signal(signal.SIGTERM)
        problems += ending_problems(responder, "SIGTERM")
        self.report(name, problems)

    def address_limits(self):
        """Under an address-space limit: at 64 MiB a responder holds every
        connection it may, kept and answered; at 16 MiB, where its memory
        runs out first, the idle kept connections give theirs back, oldest
        first, so that each new connection is still answered."""
        name_of = {
            64: f"under a 64 MiB address-space limit: {MAX_CONNECTIONS} kept connections, each answered",
            16: f"under a 16 MiB address-space limit: {MAX_CONNECTIONS} kept connections one after another, each "
                "answered, the oldest idle ones closed for memory",
        }
        for limit_mib, name in name_of.items():
            if self.skipped(name, "memory"):
                continue
            responder = fcgi.Responder(self.program, self.folder, limit=limit_mib << 20)
            problems = []
            kept = []
            try:
                for number in range(1, MAX_CONNECTIONS + 1):
                    kept.append(responder.connect(LIVE_SECONDS))
                    problem = self.answered_by(responder, self.probe, f"connection {number}: ", kept[-1], 1, LIVE_SECONDS)
                    if problem:
                        problems.append(problem)
                        break
                open_ones = sum(1 for sock in kept if not fcgi.wait_closed(sock, 0.01)[0])
                if limit_mib == 64 and open_ones != MAX_CONNECTIONS:
                    problems.append(f"{open_ones} of {MAX_CONNECTIONS} connections still open")
                if limit_mib == 16 and not problems and open_ones == MAX_CONNECTIONS:
                    problems.append("no connection closed: the limit does not bind")
            except OSError as error:
                problems.append(repr(error))
            finally:
                for sock in kept:
                    sock.close()
            responder.process.send_signal(signal.SIGTERM)
            problems += ending_problems(responder, "SIGTERM")
            self.report(name, problems)

    def accept_errors(self):
        """A failed accept never ends the responder: strace fails its first
        accept call; the failures of exhaustion and the unforeseen are
        reported once, and the request waiting is answered. Then the real
        thing: more connections than the process may have descriptors."""
        for error_name, reported in ACCEPT_ERRORS:
            name = f"accept fails with {error_name}: {'one report' if reported else 'nothing reported'}, " \
                   f"the request answered"
            if self.skipped(name, "strace"):
                continue
            with tempfile.NamedTemporaryFile(prefix="folia-accept-trace-") as trace:
                responder = fcgi.Responder(self.program, self.folder, wrapper=[
                    "strace", "-f", "-qq", "-o", trace.name, "-e", "trace=accept,accept4",
                    "-e", f"inject=accept,accept4:error={error_name}:when=1"])
                problems = [self.answered_by(responder, self.probe, "the first request: ", within=LIVE_SECONDS),
                            self.answered_by(responder, self.probe, "the next: ", within=LIVE_SECONDS)]
                traced = children(responder.process.pid)
                if not traced:
                    problems.append("the responder has ended")
                else:
                    os.kill(traced[0], signal.SIGTERM)
                log = f"folia.cgi: FastCGI {texts.error('accept', error_name)}\n".encode() if reported else b""
                problems += traced_ending_problems(responder, log)
                # strace has ended: its record is whole.
                if b"(INJECTED)" not in trace.read():
                    problems.append("no accept call failed: the program accepts through other calls")
            self.report(name, problems)

        # Descriptors run out for real: the responder holds what it may,
        # answers on those, and takes the rest once they close.
        limit = 32
        responder = fcgi.Responder(self.program, self.folder, wrapper=self.wrapper, descriptor_limit=limit)
        link = variables(self.folder)  # a link document: no descriptor of its own
        socks = []
        try:
            socks = [responder.connect(LIVE_SECONDS) for _ in range(limit + 16)]
            problems = [self.answered_by(responder, link, "a request on a connection held: ", socks[0], 1,
                                         LIVE_SECONDS)]
            # The connections stay until the responder has met its limit: a
            # slow responder (under valgrind, on a loaded machine) would
            # otherwise find them closed before it takes them.
            report = f"folia.cgi: FastCGI {texts.error('accept', 'EMFILE')}\n".encode()
            deadline = time.monotonic() + 4 * LIVE_SECONDS
            while report not in responder.standard_error() and time.monotonic() < deadline:
                time.sleep(0.05)
        except OSError as error:
            problems = [repr(error)]
        finally:
            for sock in socks:
                sock.close()
        problems.append(self.answered_by(responder, self.probe, "a request once they close: ", within=LIVE_SECONDS))
        responder.process.send_signal(signal.SIGTERM)
        # One report for each run of failures: the connections close while
        # the responder waits to accept again, so there may be a second run.
        report = f"folia.cgi: FastCGI {texts.error('accept', 'EMFILE')}\n".encode()
        log = responder.standard_error()
        if not log or log.replace(report, b""):
            problems.append(f"standard error {log!r}, expected the line {report!r}")
        problems += ending_problems(responder, "SIGTERM", log)
        self.report(f"{limit + 16} connections to a responder of {limit} descriptors: the accept error reported, "
                    "every request answered", problems)

    def stop_while_ready(self):
        """A stop that comes while a socket is ready: strace holds every
        wait for the sockets back before it begins, so that the client's
        next request is always there when the wait starts, and the signal,
        sent meanwhile, never comes alone. It is still seen at the next wait:
        the client's connection closes after whole replies, and the process
        ends."""
        name = "SIGTERM while a socket is always ready: seen at the next wait, whole replies, then the end"
        if self.skipped(name, "strace"):
            return
        responder = fcgi.Responder(self.program, self.folder, wrapper=[
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=epoll_wait", "-e", "inject=epoll_wait:delay_enter=200000"])
        problems = []
        expected = [self.reply(self.probe)]
        request = fcgi.request_bytes(self.probe, keep=True)
        replies = 0
        signalled = None
        try:
            with responder.connect(LIVE_SECONDS) as sock:
                while True:
                    sock.sendall(request)
                    if replies == 3:
                        # The request is on its way; the responder is held
                        # before its next wait.
                        traced = children(responder.process.pid)
                        if not traced:
                            problems.append("the responder has ended")
                            break
                        os.kill(traced[0], signal.SIGTERM)
                        signalled = time.monotonic()
                    records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                    if ended and not records:
                        break
                    problem = fcgi.outline_problem(expected, fcgi.outline(records), ended)
                    if problem:
                        problems.append(f"reply {replies + 1}: {problem}")
                        break
                    replies += 1
                    if signalled is not None and time.monotonic() - signalled > 3:
                        problems.append(f"still answering 3 s after SIGTERM ({replies} replies)")
                        break
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed by the stop
        except OSError as error:
            problems.append(repr(error))
        problems += traced_ending_problems(responder)
        self.report(name, problems)

    def reply_writes(self):
        """Each reply on a kept connection, spans of every size up to the
        kept buffer's, over a unix socket and over TCP (IPv4, IPv6, where the
        accepted connection has TCP_NODELAY): a small one leaves in one write
        with its end records (up to 1 KiB over TCP, which stays within one
        segment of any path; up to 32 KiB over a unix socket, which takes
        that much whole or not at all); a larger one takes its empty
        FCGI_STDOUT record with its last bytes, and its FCGI_END_REQUEST
        record follows in a write of its own (16 bytes). So no reply waits
        for the acknowledgement of a lone empty record, and no end record
        reaches a peer in two pieces (Apache takes the rest of one for the
        next request's header)."""
        spans = [";bytes=0-99", ";bytes=0-8191", ";bytes=0-19999", f";bytes=0-{(1 << 20) - 1}"]
        for host in (None, "127.0.0.1", "::1"):
            over = f"over TCP ({host})" if host else "over a unix socket"
            name = f"{over}: each reply's end records with its last bytes, a large one's end record alone"
            if self.skipped(name, "strace"):
                continue
            with tempfile.NamedTemporaryFile(prefix="folia-trace-") as trace:
                responder = fcgi.Responder(self.program, self.folder, address=host and (host, 0), wrapper=[
                    "strace", "-f", "-qq", "-o", trace.name,
                    "-e", "trace=accept,accept4,setsockopt,sendmsg,sendto,send,write,writev,recv,recvfrom,recvmsg,read"])
                problems = []
                try:
                    # strace is ready once a first request is answered.
                    problems.append(self.answered_by(responder, self.probe, within=LIVE_SECONDS * 2))
                    with responder.connect(LIVE_SECONDS) as sock:
                        for suffix in spans:
                            env = variables(self.folder, suffix, "big")
                            problems.append(self.answered_by(responder, env, f"{suffix}: ", sock=sock))
                except OSError as error:
                    problems.append(repr(error))
                for pid in children(responder.process.pid):
                    os.kill(pid, signal.SIGTERM)
                problems += traced_ending_problems(responder)
                calls = open(trace.name).read()
            accepts = list(re.finditer(r"^\d+\s+accept4?\(.*= (\d+)$", calls, re.M))
            accepted = [match.group(1) for match in accepts]
            kept = re.findall(r"setsockopt\((\d+), SOL_TCP, TCP_NODELAY, \[1\], 4\) = 0", calls)
            if host and kept != accepted:
                problems.append(f"TCP_NODELAY set on connections {kept}, accepted {accepted}")
            if len(accepted) != 2:
                problems.append(f"{len(accepted)} connections accepted, 2 made")
            else:
                # The kept connection's writes, from its accept on, reply by
                # reply: a reply's writes are those after the read of its
                # request. One within the joined-end limit leaves in one
                # write; a larger one ends with its end record alone (16
                # bytes) or, where the socket took it in parts, with a last
                # write within the limit; no write is the end records
                # without the record (24 bytes) or a lone empty record.
                limit = 1024 if host else 32 << 10
                replies = []
                for call, result in re.findall(rf"^\d+\s+(\w+)\({accepted[1]}, .*= (\d+)$",
                                               calls[accepts[1].end():], re.M):
                    if call in ("recv", "recvfrom", "recvmsg", "read"):
                        if int(result) > 0 and (not replies or replies[-1]):
                            replies.append([])
                    elif replies:
                        replies[-1].append(int(result))
                sizes = [sum(writes) for writes in replies]
                wrong = [writes for writes in replies
                         if any(n <= 24 and (n != 16 or k != len(writes) - 1) for k, n in enumerate(writes))
                         or (sum(writes) <= limit and len(writes) != 1)
                         or (sum(writes) > limit and writes[-1] != 16 and writes[-1] > limit)]
                if len(replies) != len(spans) or wrong:
                    problems.append(f"writes of {replies} bytes for {len(spans)} replies ({sizes})")
            self.report(name, problems)

    def signals(self):
        os.kill(self.responder.process.pid, signal.SIGPIPE)
        self.check("SIGPIPE does not end the responder", [])

        # SIGUSR1, multiwatch's request for a graceful end, ends an idle
        # responder as SIGTERM does.
        responder = fcgi.Responder(self.responder.program, self.folder, wrapper=self.wrapper)
        problems = [self.answered_by(responder, self.probe)]
        responder.process.send_signal(signal.SIGUSR1)
        problems += ending_problems(responder, "SIGUSR1")
        self.check("SIGUSR1 ends an idle responder", problems)

        # SIGTERM while a connection's parameters are coming: when that
        # connection breaks off, the process ends instead of waiting for
        # another.
        responder = fcgi.Responder(self.responder.program, self.folder, wrapper=self.wrapper)
        problems = [self.answered_by(responder, self.probe)]
        sock = responder.connect()
        sock.sendall(fcgi.begin() + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(self.probe))[:30])
        time.sleep(0.3)
        responder.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        sock.close()
        problems += ending_problems(responder, "SIGTERM")
        self.check("SIGTERM during a broken-off request ends the process", problems)

        # SIGTERM while a request's parameters are coming: the web server
        # completes the request, it is answered, then the process ends. A
        # connection that comes after the signal is left to the other
        # processes of the listening socket: never accepted, never answered.
        responder = fcgi.Responder(self.responder.program, self.folder, wrapper=self.wrapper)
        problems = [self.answered_by(responder, self.probe)]
        data = fcgi.request_bytes(self.probe)
        try:
            with responder.connect(LIVE_SECONDS) as sock:
                sock.sendall(data[:30])
                time.sleep(0.3)
                responder.process.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                if not responder.alive():
                    problems.append("ended before the request in progress was answered")
                with responder.connect(LIVE_SECONDS) as late:
                    late.sendall(data)
                    sock.sendall(data[30:])
                    records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                    problems.append(fcgi.outline_problem([self.reply(self.probe)], fcgi.outline(records), ended))
                    closed, got = fcgi.wait_closed(late, 10)
                    if got or not closed:
                        problems.append(f"a connection after the signal: {'closed after' if closed else 'open, and'} "
                                        f"{fcgi.shown(fcgi.outline(fcgi.parse_records(got)))}")
        except OSError as error:
            problems.append(repr(error))
        problems += ending_problems(responder, "SIGTERM")
        self.check("SIGTERM during a request's parameters: the request is answered, no new connection taken, "
                   "then the process ends", problems)

        # SIGTERM with connections between requests or before their first:
        # each is closed at once, and the process ends without waiting for
        # a deadline.
        responder = fcgi.Responder(self.responder.program, self.folder, wrapper=self.wrapper)
        problems = []
        socks = []
        try:
            socks = [responder.connect(LIVE_SECONDS) for _ in range(3)]
            problems.append(self.answered_by(responder, self.probe, "a kept request: ", socks[0], 1, LIVE_SECONDS))
            socks[1].sendall(fcgi.begin()[:5])
            time.sleep(0.3)
            responder.process.send_signal(signal.SIGTERM)
            for label, sock in zip(("the kept connection", "a connection inside a record header",
                                    "a connection that sent nothing"), socks):
                closed, data = fcgi.wait_closed(sock, LIVE_SECONDS)
                if not closed or data:
                    problems.append(f"{label}: {'closed after sending' if closed else 'still open, sent'} {data!r}")
        except OSError as error:
            problems.append(repr(error))
        finally:
            for sock in socks:
                sock.close()
        problems += ending_problems(responder, "SIGTERM")
        self.check("SIGTERM closes idle connections at once and ends the process", problems)

        # SIGTERM during a reply that the client reads slowly: the reply
        # comes whole, then the process ends with status 0.
        sock = self.responder.connect()
        sock.sendall(fcgi.request_bytes(variables(self.folder, f";bytes=0-{HUGE - 1}", "huge")))
        first = fcgi.read_exactly(sock, 1 << 20)
        self.responder.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        problems = []
        if not self.responder.alive():
            problems.append("ended before its reply was read")
        rest = fcgi.read_to_end(sock, timeout=60)
        sock.close()
        body = b"".join(content for kind, _, content in fcgi.parse_records(first + rest) if kind == fcgi.STDOUT)
        header = b"Content-type: application/octet-stream\n\n"
        expected = header + b"\x00" * 8 + b"WXRB" + b"\x00" * (HUGE - 12)
        if body != expected:
            problems.append(f"the reply in progress: {len(body)} bytes, not the {len(expected)} of the span")
        status = self.responder.stop()
        if status != 0:
            problems.append(f"exit status {status} after SIGTERM, not 0")
        log = self.responder.standard_error()[len(self.reported):]
        if log:
            problems.append(f"standard error: {log!r}")
        self.report("SIGTERM during a reply ends the process after it", problems)


def endurance(program, folder, wrapper, count, seed):
    """`count` mixed requests to one responder, every reply checked."""
    oracle = Oracle(program, folder, ADDRESS_LIMIT, wrapper)
    responder = fcgi.Responder(program, folder, ADDRESS_LIMIT, wrapper)
    v = lambda *a, **k: variables(folder, *a, **k)  # noqa: E731
    # The largest length allowed, of the 3 MiB document: the responder sends
    # it in pieces, within its limit, where the CGI program, reading it
    # whole, fails its allocation. Its reply is the CGI program's without
    # the limit.
    in_pieces = ("span of 2 GiB asked, the 3 MiB sent in pieces", v(";bytes=0-2147483646", "big"))
    unlimited = Oracle(program, folder, wrapper=wrapper)
    answers = [
        ("link document", v()),
        ("size", v(";size")),
        ("span of 1 byte", v(";bytes=5-5")),
        ("span of 8192 bytes", v(";bytes=0-8191")),
        ("whole guide", v(";bytes=0-20011")),
        ("span of 1 MiB, kept", v(";bytes=0-1048575", "big")),
        ("span of 3 MiB, released", v(f";bytes=0-{BIG - 1}", "big")),
        in_pieces,
        ("debug listing", v(QUERY_STRING="debug")),
    ]
    failures = [
        ("open", v(";bytes=0-9", "no-such-file")),
        ("stat", v(";size", "no-such-file")),
        ("read of a short file", v(";bytes=0-3", "eleven")),
        ("read of a folder", v(";bytes=0-9", "folder")),
        ("lseek", v(";bytes=-5--1")),
        ("not a Lamina file", v(";bytes=0-3", "foreign")),
        ("invalid request", v(";bytes=0-")),
        ("invalid length", v(";bytes=10-9")),
        ("usage", v(PATH_TRANSLATED="")),
        *[(f"unset {name}", v(**{name: None}))
          for name in ["PATH_TRANSLATED", "PATH_INFO", "SERVER_NAME", "SERVER_PORT", "SCRIPT_NAME"]],
    ]
    kinds = [(name, env, fcgi.request_bytes(env, keep=True), (unlimited if (name, env) == in_pieces else oracle)(env))
             for name, env in answers + failures]
    for name, env, _, expected in kinds:
        if (expected.app_status == 0) != ((name, env) in answers):
            print(f"FAIL the CGI program's reply to {name} has status {expected.app_status}")
            return 1
    rng = random.Random(seed)
    sequence = [rng.randrange(len(answers)) if rng.random() < 2 / 3 else len(answers) + rng.randrange(len(failures))
                for _ in range(100_000)]

    started = time.monotonic()
    sock = None
    snapshot = None
    status = 0
    for number in range(1, count + 1):
        # Runs of requests on one kept connection, and runs each on a
        # connection of its own, as web servers do both.
        if number % 100 == 1:
            if sock is not None:
                sock.close()
            sock = responder.connect() if number % 200 == 1 else None
        name, env, data, expected = kinds[sequence[number % len(sequence)]]
        own = sock is None
        conn = responder.connect() if own else sock
        try:
            conn.sendall(data)
            got = fcgi.read_reply(conn)
        except (OSError, fcgi.ConnectionEnded, ValueError) as error:
            got = None
            print(f"FAIL request {number} ({name}): {error!r}")
        finally:
            if own:
                conn.close()
        problem = differences(expected, got)
        if problem:
            print(f"FAIL request {number} ({name}): {problem}")
            status = 1
            break
        if number == 10_000 or number == count:
            if sock is not None:
                sock.close()
                sock = None
            state = (responder.descriptors(), responder.resident_kib())
            print(f"after {number:,} requests ({time.monotonic() - started:.0f} s): "
                  f"{len(state[0])} descriptors, {state[1]:,} KiB resident", flush=True)
            if snapshot is None:
                snapshot = state
        elif number % 100_000 == 0:
            print(f"{number:,} requests ({time.monotonic() - started:.0f} s)", flush=True)
    if sock is not None:
        sock.close()

    if status == 0 and snapshot is not None and count > 10_000:
        descriptors, resident = responder.descriptors(), responder.resident_kib()
        if descriptors != snapshot[0]:
            print(f"FAIL descriptors after 10,000 requests {snapshot[0]}, at the end {descriptors}")
            status = 1
        if abs(resident - snapshot[1]) > 1024:
            print(f"FAIL resident memory {snapshot[1]:,} KiB after 10,000 requests, {resident:,} KiB at the end")
            status = 1
    log = responder.standard_error()
    exit_status = responder.stop()
    if exit_status != 0:
        print(f"FAIL exit status {exit_status} after SIGTERM")
        status = 1
    if log:
        print(f"FAIL standard error: {log[:500]!r}")
        status = 1
    responder.remove()
    print(f"{'ok  ' if status == 0 else 'FAIL'} {count:,} mixed requests, "
          f"{sum(1 for i in range(1, count + 1) if sequence[i % len(sequence)] >= len(answers)):,} of them failures")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--wrapper", default="", help="a command the program runs under, as one string")
    parser.add_argument("--skip", action="append", default=[], metavar="NEED[=REASON]",
                        help="leave out the cases that need this (memory, strace), for the reason given")
    parser.add_argument("--endurance", type=int, metavar="N", help="N mixed requests instead of the faults")
    parser.add_argument("--seed", type=int, default=11, help="the mixed requests' order (default 11)")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    wrapper = shlex.split(args.wrapper)
    skips = dict((*skip.split("=", 1), "left out on request")[:2] for skip in args.skip)
    if wrapper:
        skips.setdefault("memory", "a wrapper such as valgrind holds memory of its own")
        skips.setdefault("strace", "strace would trace the wrapper as well")
    if shutil.which("strace") is None:
        skips["strace"] = "strace is missing; install with: apt-get install -y strace"

    with tempfile.TemporaryDirectory(prefix="folia-responder-docs-") as folder:
        make_fixtures(folder)
        if args.endurance:
            return endurance(program, folder, wrapper, args.endurance, args.seed)
        suite = Suite(program, folder, wrapper, skips)
        try:
            suite.stream_faults()
            suite.management()
            suite.requests_in_the_protocol()
            suite.kept_connections()
            suite.pipelined()
            suite.limits()
            suite.slots()
            suite.output_bound()
            suite.deadlines()
            suite.lingering()
            suite.no_reset()
            suite.reader_gone()
            suite.span_memory()
            suite.address_limits()
            suite.accept_errors()
            suite.stop_while_ready()
            suite.reply_writes()
            suite.signals()
        finally:
            suite.responder.remove()
        print(f"{suite.failed} failed")
        return 1 if suite.failed else 0


if __name__ == "__main__":
    sys.exit(main())
