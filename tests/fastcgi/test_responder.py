"""The FastCGI responder as a web server meets it: broken record streams,
management records, kept connections, pipelined and multiplexed requests,
connections that stall or never read, its limits, accept errors, readers
that go away, and signals. A table's rows are cases of their own; a timed
scenario that many connections share (the deadlines) is one case that names
each of its findings.

Every reply is checked against the CGI program's reply to the same
variables, run in the same folder. The cases share one responder, which
after each case must be the same process, serve the next request exactly,
hold the descriptors it held before and have written nothing to its standard
error that the case did not take (conftest.py). Cases that need a process of
their own (a limit, strace, a signal) start one and check its end.

Needs: "memory" (the cases that bound the responder's resident memory) and
"strace" (system calls traced or failed through strace); under a wrapper
both are left out, since they would measure or trace the wrapper.
"""

import hashlib
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

import pytest

from harness import fastcgi_client as fcgi
from harness import texts
from harness.oracle import differences
from harness.processes import children, connections_held
from harness.stream_faults import stream_faults
from responder_facts import (ACCEPT_ERRORS, BIG, CONNECTION_REPORT, DEADLINE_EARLY, DEADLINE_SLACK, DRAINING_EXTRA,
                             DRAINING_ROOM, FOLDER, GIANT, HUGE, LINGER_DEADLINE, LIVE_SECONDS,
                             MAX_CONNECTION_REQUESTS, MAX_CONNECTIONS, MAX_VARIABLES, NEW_REQUESTS,
                             OUTPUT_RESIDENT_BOUND_KIB, PARAMS_CAP,
                             REQUEST_DEADLINE, RESIDENT_BOUND_KIB, RESIDENT_MARGIN_KIB, STALLED_READERS, VALUES,
                             WRITE_DEADLINE, ending_problems, send_raw, traced_ending_problems, variables)

# The request asked after every case (conftest.py's probe), for the rows.
PROBE = variables(FOLDER, ";bytes=8000-8999")


@dataclass(frozen=True)
class Answer:
    """In a row's expected records: the CGI program's reply to `env` as
    request `request_id`, asked of the oracle when the row runs."""

    env: tuple
    request_id: int = 1


def answer(env, request_id=1):
    return Answer(tuple(sorted(env.items())), request_id)


def fail_on(problems):
    """Fails the case with its problems, each a text; None is no problem."""
    problems = [p for p in problems if p]
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


class Findings:
    """The named findings of one scenario: the case fails with each that
    has problems, by name."""

    def __init__(self):
        self.failed = []

    def add(self, name, problems):
        problems = [p for p in problems if p]
        if problems:
            self.failed.append(f"{name}:\n  " + "\n  ".join(problems))

    def done(self):
        if self.failed:
            pytest.fail("\n".join(self.failed), pytrace=False)


class Suite:
    """What a case asks with: the shared responder, the oracle, the folder
    and the program's options."""

    def __init__(self, shared, program, folder, wrapper, left_out):
        self.shared = shared
        self.oracle = shared.oracle
        self.probe = shared.probe
        self.program = program
        self.folder = folder
        self.wrapper = wrapper
        self.left_out = left_out

    @property
    def responder(self):
        return self.shared.responder

    def answered(self, env, prefix="", sock=None, request_id=1, within=None):
        """A problem text unless `env` is answered by the shared responder
        as the CGI program answers it (within `within` seconds where
        given)."""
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

    def expected(self, outline):
        """A row's expected records with each Answer asked of the oracle;
        a tuple of outlines is a choice among them."""
        if isinstance(outline, tuple):
            return tuple(self.expected(choice) for choice in outline)
        return [self.reply(dict(item.env), item.request_id) if isinstance(item, Answer) else item for item in outline]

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


@pytest.fixture
def suite(shared, program, folder, wrapper, left_out):
    return Suite(shared, program, folder, wrapper, left_out)


def rows(table):
    """A table's rows as cases, each named by its first field."""
    return [pytest.param(*row, id=row[0]) for row in table]


# Record streams that no sound client sends (harness/stream_faults.py), each
# the whole of one connection, sent with the peer's end.
BASE = variables(FOLDER, ";bytes=0-99")
PAIRS = fcgi.name_value_pairs(BASE)
STREAM_FAULTS = [row[:3] for row in stream_faults(BASE, VALUES, answer)]


@pytest.mark.parametrize("name, data, expected", rows(STREAM_FAULTS))
def test_stream_fault(suite, name, data, expected):
    try:
        got = fcgi.outline(fcgi.parse_records(send_raw(suite.responder, data)))
        answers = suite.expected(expected)
        answers = answers if isinstance(answers, tuple) else (answers,)
        problem = None if got in answers else " or ".join(fcgi.outline_problem(a, got) for a in answers)
    except OSError as error:
        problem = f"sending: {error!r}"
    fail_on([problem])


# GET_VALUES, answered at once with what this process does, each name it
# knows once however often it is asked; the connection goes on to a request.
# A variable the request handling reads that holds a NUL byte: as a string
# it would end at the NUL and name something else, so the request is
# refused as an invalid one, whatever the variable. Each row: its
# parameters (a list, where a name comes twice) and whether it is refused;
# one that is not is answered as the probe is.
NUL_VALUES = [
    ("PATH_TRANSLATED with a NUL before its suffix", {"PATH_TRANSLATED": f"{FOLDER}/guide\0;bytes=8000-8999"}, True),
    ("PATH_TRANSLATED with a NUL in its suffix", {"PATH_TRANSLATED": f"{FOLDER}/guide;bytes=8000-8999\0x"}, True),
    ("PATH_TRANSLATED of a link document with a NUL", {"PATH_TRANSLATED": f"{FOLDER}/guide\0.txt"}, True),
    ("PATH_INFO with a NUL", {"PATH_INFO": "/docs/guide\0\r\nX: 1"}, True),
    ("SERVER_NAME with a NUL", {"SERVER_NAME": "example.org\0.evil"}, True),
    ("SERVER_PORT with a NUL", {"SERVER_PORT": "8080\0"}, True),
    ("SCRIPT_NAME with a NUL", {"SCRIPT_NAME": "\0"}, True),
    ("QUERY_STRING with a NUL", {"QUERY_STRING": "\0debug"}, True),
    ("a variable nothing reads may hold a NUL", {"HTTP_X_NOTE": "a\0b"}, False),
    ("a second PATH_INFO with a NUL: the first counts", [("PATH_INFO", "/docs/guide;bytes=8000-8999"),
                                                          ("PATH_INFO", "/x\0")], False),
]


@pytest.mark.parametrize("name, changes, refused", rows(NUL_VALUES))
def test_variable_holding_a_nul(suite, name, changes, refused):
    params = list(suite.probe.items())
    if isinstance(changes, dict):
        params = [(k, changes.get(k, v)) for k, v in params] + [(k, v) for k, v in changes.items()
                                                                if k not in suite.probe]
    else:
        params = [(k, v) for k, v in params if k not in dict(changes)] + changes
    # The CGI program's own refusal of an invalid request, which no
    # environment can ask with a NUL byte.
    invalid = variables(FOLDER, ";size", "..")
    expected = suite.reply(invalid) if refused else suite.reply(suite.probe)
    try:
        with suite.responder.connect(LIVE_SECONDS) as sock:
            sock.sendall(fcgi.begin() + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(params))
                         + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN))
            records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
        problem = fcgi.outline_problem([expected], fcgi.outline(records), ended)
    except OSError as error:
        problem = repr(error)
    fail_on([problem])


# Each row: the names asked, and whether a request follows in the same write.
KNOWN = list(VALUES)
# As many names as one record holds, known and unknown, over and over.
ASKED = KNOWN + ["FCGI_UNKNOWN_NAME", "X"]
MANY = ASKED * (fcgi.MAX_CONTENT // len(fcgi.name_value_pairs([(n, "") for n in ASKED])))
VALUE_REQUESTS = [
    ("a name asked four times, a request right behind it", ["FCGI_MPXS_CONNS"] * 4, True),
    ("every name asked again and again among unknown ones, in a record of 64 KiB", MANY, True),
    ("no name at all", [], True),
    ("every name once, on a connection left open: answered before anything follows", KNOWN, False),
]


@pytest.mark.parametrize("name, names, at_once", rows(VALUE_REQUESTS))
def test_get_values(suite, name, names, at_once):
    expected = [("values", 0, tuple(sorted((n, VALUES[n]) for n in set(names) if n in VALUES)))]
    problems = []
    try:
        sock = suite.responder.connect(LIVE_SECONDS)
        with sock:
            if at_once:
                sock.sendall(fcgi.get_values(names) + fcgi.request_bytes(suite.probe))
                records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
                problems.append(fcgi.outline_problem(expected + [suite.reply(suite.probe)], fcgi.outline(records),
                                                     ended))
            else:
                sock.sendall(fcgi.get_values(names))
                records = [fcgi.read_record(sock)]
                problems.append(fcgi.outline_problem(expected, fcgi.outline(records)))
                problems.append(suite.answered(suite.probe, "then a request: ", sock, within=LIVE_SECONDS))
    except TimeoutError:
        problems.append(f"no answer within {LIVE_SECONDS} s")
    except (OSError, fcgi.ConnectionEnded, ValueError) as error:
        problems.append(repr(error))
    fail_on(problems)


# Requests that a client may send, answered as the CGI program answers the
# same variables.
def test_parameter_block_of_1_mib(suite):
    """A parameter block of 1 MiB is answered."""
    spread = variables(suite.folder, ";bytes=0-99", **{f"X_LARGE_{i}": "v" * 65536 for i in range(16)})
    fail_on([suite.answered(spread)])


def test_parameter_of_1_mib(suite):
    """A parameter of 1 MiB is answered. No process environment holds one
    value of 1 MiB; the reply is the one without it."""
    plain = variables(suite.folder, ";bytes=0-99")
    try:
        got = suite.responder.ask(dict(plain, X_LARGE="v" * (1 << 20)))
        problem = differences(suite.oracle(plain), got)
    except (OSError, fcgi.ConnectionEnded, ValueError) as error:
        problem = repr(error)
    fail_on([problem])


def test_request_without_parameters(suite):
    """A request without parameters is the usage failure."""
    fail_on([suite.answered({})])


def test_three_requests_on_one_kept_connection(suite):
    sock = suite.responder.connect()
    problems = [suite.answered(env, f"request {request_id}: ", sock, request_id)
                for request_id, env in [(1, variables(suite.folder, ";size")),
                                        (7, variables(suite.folder, ";bytes=0-9", "no-such-file")),
                                        (65535, variables(suite.folder, ";bytes=0-8192"))]]
    sock.close()
    fail_on(problems)


def test_short_read_after_failed_open(suite):
    """A failure leaves errno as it found it; the next request's report must
    carry its own."""
    fail_on([suite.answered(variables(suite.folder, ";bytes=0-9", "no-such-file")),
             suite.answered(variables(suite.folder, ";bytes=0-3", "eleven"))])


@pytest.mark.parametrize("role", [pytest.param(fcgi.AUTHORIZER, id="Authorizer"), pytest.param(3, id="Filter")])
def test_other_role_refused(suite, role):
    """A request of another role is refused as of an unknown role, without
    output."""
    reply = send_raw(suite.responder, fcgi.request_bytes(variables(suite.folder, ";size"), role=role, request_id=3))
    expected = [("end", 3, b"", b"", 0, fcgi.UNKNOWN_ROLE)]
    fail_on([fcgi.outline_problem(expected, fcgi.outline(fcgi.parse_records(reply)))])


# Kept connections: records that end, refuse or interrupt a request, or go
# beside it; once they are answered, the next request on the same
# connection, as a web server sends it. Each row: what is sent, the records
# expected, and what is sent after them.
SIZE = variables(FOLDER, ";size")
KEEP = fcgi.KEEP_CONNECTION
HALF = len(PAIRS) // 2
KEPT_CONNECTIONS = [
    ("an abort in the middle of the parameters is answered",
     fcgi.begin(flags=KEEP) + fcgi.record(fcgi.PARAMS, PAIRS[:HALF]) + fcgi.record(fcgi.ABORT_REQUEST),
     [("end", 1, b"", b"", 0, fcgi.REQUEST_COMPLETE)], b""),
    # The abort of the request answered comes before the next request.
    ("an abort after the reply is ignored", fcgi.request_bytes(BASE, 1, keep=True), [answer(BASE)],
     fcgi.record(fcgi.ABORT_REQUEST)),
    ("a second request begun in the middle of the first: each answered once complete",
     fcgi.begin(flags=KEEP) + fcgi.record(fcgi.PARAMS, PAIRS[:HALF]) + fcgi.begin(flags=KEEP, request_id=2)
     + fcgi.record(fcgi.PARAMS, PAIRS[HALF:]) + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(SIZE), 2)
     + fcgi.record(fcgi.PARAMS, request_id=2) + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN)
     + fcgi.record(fcgi.STDIN, request_id=2),
     [answer(SIZE, 2), answer(BASE)], b""),
    ("records of another request id are left alone",
     fcgi.begin(flags=KEEP) + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(SIZE), 9)
     + fcgi.record(fcgi.PARAMS, PAIRS) + fcgi.record(fcgi.ABORT_REQUEST, request_id=9)
     + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"body of another", 9) + fcgi.record(fcgi.STDIN),
     [answer(BASE)], b""),
    ("a role other than Responder is refused", fcgi.request_bytes(SIZE, 1, keep=True, role=fcgi.AUTHORIZER),
     [("end", 1, b"", b"", 0, fcgi.UNKNOWN_ROLE)], b""),
    ("a request body of 200 KiB is read and left",
     fcgi.begin(flags=KEEP) + fcgi.record(fcgi.PARAMS, PAIRS) + fcgi.record(fcgi.PARAMS)
     + fcgi.records(fcgi.STDIN, b"b" * (200 << 10)) + fcgi.record(fcgi.STDIN),
     [answer(BASE)], b""),
]


@pytest.mark.parametrize("name, data, expected, after", rows(KEPT_CONNECTIONS))
def test_kept_connection(suite, name, data, expected, after):
    problems = []
    expected = suite.expected(expected)
    try:
        with suite.responder.connect(LIVE_SECONDS) as sock:
            sock.sendall(data)
            records, ended = fcgi.read_records(sock, len(expected), LIVE_SECONDS)
            problems.append(fcgi.outline_problem(expected, fcgi.outline(records), ended))
            if not problems[-1]:
                sock.sendall(after)
                problems.append(suite.answered(suite.probe, "then the next request: ", sock, 4, LIVE_SECONDS))
    except OSError as error:
        problems.append(repr(error))
    fail_on(problems)


# A kept request answered before its body has ended keeps its place; a
# refused request without FCGI_KEEP_CONN then makes the connection take no
# more, and the end of the first one's body (or a begin record of its id)
# leaves it nothing: it closes once the peer ends.
ENDINGS = [("the body's end", fcgi.record(fcgi.STDIN, request_id=3)),
           ("a begin record of its id", fcgi.begin(flags=KEEP, request_id=3))]


@pytest.mark.parametrize("ending, data", rows(ENDINGS))
def test_answered_before_its_body_ended(suite, ending, data):
    """A request answered before its body ended, a refused one not kept,
    then the ending: closed once the peer ends."""
    problems = []
    try:
        with suite.responder.connect(LIVE_SECONDS) as sock:
            sock.sendall(fcgi.begin(flags=KEEP, request_id=3) + fcgi.records(fcgi.PARAMS, PAIRS, 3)
                         + fcgi.record(fcgi.PARAMS, request_id=3) + fcgi.record(fcgi.STDIN, b"half", 3))
            records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
            problems.append(fcgi.outline_problem([suite.reply(BASE, 3)], fcgi.outline(records), ended))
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
    fail_on(problems)


def test_two_kept_connections_in_turn(suite):
    """Three requests on each of two kept connections, each between its
    requests while the other is answered."""
    problems = []
    socks = []
    try:
        socks = [suite.responder.connect(LIVE_SECONDS), suite.responder.connect(LIVE_SECONDS)]
        for turn, env in enumerate([SIZE, variables(suite.folder, ";bytes=0-9", "no-such-file"), BASE]):
            for label, sock in zip(("first", "second"), socks):
                problems.append(suite.answered(env, f"{label} connection, request {turn + 1}: ", sock, turn + 1,
                                               LIVE_SECONDS))
            if any(problems):
                break
    except OSError as error:
        problems.append(repr(error))
    finally:
        for sock in socks:
            sock.close()
    fail_on(problems)


# Several requests on one kept connection before any is answered: of one id,
# one after another (as a web server that reuses its id would pipeline
# them), and of several ids at once (as HAProxy multiplexes), past what one
# connection carries at once. Each is answered exactly, and the same bytes
# give the same answers however they arrive: in one write, and one byte a
# write.
ENVS = [variables(FOLDER, ";size"), variables(FOLDER, ";bytes=0-99"),
        variables(FOLDER, ";bytes=0-9", "no-such-file"), variables(FOLDER, f";bytes=0-{BIG - 1}", "big"),
        variables(FOLDER, QUERY_STRING="debug"), variables(FOLDER), variables(FOLDER, ";bytes=20-10"),
        variables(FOLDER, ";bytes=0-8191"), variables(FOLDER, ";size", "eleven")]


def begun(env, request_id):
    return fcgi.begin(flags=KEEP, request_id=request_id) + fcgi.records(
        fcgi.PARAMS, fcgi.name_value_pairs(env), request_id)


def ended(request_id):
    return fcgi.record(fcgi.PARAMS, request_id=request_id) + fcgi.record(fcgi.STDIN, request_id=request_id)


IDS = [2 * n + 1 for n in range(MAX_CONNECTION_REQUESTS + 1)]
PIPELINED = [
    ("five requests of one id", b"".join(fcgi.request_bytes(env, 1, keep=True) for env in ENVS[:5]),
     [answer(env) for env in ENVS[:5]]),
    # HAProxy's odd ids, each request whole before the next begins.
    (f"{len(IDS)} requests of rising ids, whole one after another",
     b"".join(fcgi.request_bytes(env, request_id, keep=True) for env, request_id in zip(ENVS, IDS)),
     [answer(env, request_id) for env, request_id in zip(ENVS, IDS)]),
    # Every request begun before any has its parameters: one more than a
    # connection carries is refused.
    (f"{len(IDS)} requests begun at once, their parameters ended in turn",
     b"".join(begun(env, request_id) for env, request_id in zip(ENVS, IDS))
     + b"".join(ended(request_id) for request_id in IDS),
     [answer(env, request_id) for env, request_id in zip(ENVS, IDS[:-1])]
     + [("end", IDS[-1], b"", b"", 0, fcgi.CANT_MPX_CONN)]),
    ("requests interleaved with values, an abort and another id's records",
     begun(ENVS[0], 1) + fcgi.get_values(["FCGI_MPXS_CONNS"]) + begun(ENVS[1], 3)
     + fcgi.record(fcgi.ABORT_REQUEST, request_id=1) + fcgi.record(fcgi.STDIN, b"body", 9) + ended(3)
     + fcgi.request_bytes(ENVS[2], 1, keep=True),
     [("values", 0, (("FCGI_MPXS_CONNS", VALUES["FCGI_MPXS_CONNS"]),)), ("end", 1, b"", b"", 0, 0),
      answer(ENVS[1], 3), answer(ENVS[2], 1)]),
]


@pytest.mark.parametrize("how", ["in one write", "one byte a write"])
@pytest.mark.parametrize("name, data, expected", rows(PIPELINED))
def test_pipelined(suite, name, data, expected, how):
    expected = suite.expected(expected)
    problems = []
    try:
        with suite.responder.connect(LIVE_SECONDS) as sock:
            # Read as a web server reads, while it sends: a responder reads
            # no more while its replies wait.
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
            # Requests of several ids are answered side by side: a span's end
            # may come after the answers begun after it.
            got = sorted(fcgi.outline(records), key=lambda item: str(item[:2]))
            problems.append(fcgi.outline_problem(sorted(expected, key=lambda item: str(item[:2])), got,
                                                 ended_stream))
            if not problems[-1]:
                problems.append(suite.answered(suite.probe, "then the next request: ", sock, 4, LIVE_SECONDS))
    except OSError as error:
        problems.append(repr(error))
    fail_on(problems)


# A span being sent holds back no other request of its connection: a small
# request that comes while a 32 MiB span is read at 4 MiB/s is answered
# within a second, its records read and answered between the span's pieces,
# whether it comes in one write or its begin record and parameters apart.
SPAN_READ_RATE = 4 << 20
BEHIND_A_SPAN = {
    "in one write": [fcgi.request_bytes(PROBE, 3, keep=True)],
    "its begin record and parameters apart": [fcgi.begin(flags=KEEP, request_id=3),
                                              fcgi.request_bytes(PROBE, 3, keep=True)[16:]],
}


@pytest.mark.parametrize("how", list(BEHIND_A_SPAN))
def test_request_beside_a_span_on_its_connection(suite, how):
    span = variables(suite.folder, f";bytes=0-{(32 << 20) - 1}", "huge")
    problems = []
    ends = {}
    try:
        with suite.responder.connect(LIVE_SECONDS) as sock:
            sock.sendall(fcgi.request_bytes(span, 1, keep=True))

            def read_slowly():
                # A reader of the span's rate, who notes when each end record
                # comes.
                data = b""
                started = time.monotonic()
                taken = 0
                sock.settimeout(LIVE_SECONDS)
                while len(ends) < 2:
                    chunk = sock.recv(1 << 16)
                    if not chunk:
                        return
                    taken += len(chunk)
                    data += chunk
                    while len(data) >= 8:
                        length = 8 + int.from_bytes(data[4:6], "big") + data[6]
                        if len(data) < length:
                            break
                        if data[1] == fcgi.END_REQUEST:
                            ends[int.from_bytes(data[2:4], "big")] = time.monotonic()
                        data = data[length:]
                    ahead = started + taken / SPAN_READ_RATE - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)

            reader = threading.Thread(target=read_slowly)
            reader.start()
            time.sleep(1)
            asked = time.monotonic()
            for piece in BEHIND_A_SPAN[how]:
                sock.sendall(piece)
                time.sleep(0.2)
            reader.join(timeout=LIVE_SECONDS * 3)
        if 3 not in ends:
            problems.append("the small request was never answered")
        elif ends[3] - asked > 1 + 0.2 * (len(BEHIND_A_SPAN[how]) - 1):
            problems.append(f"the small request was answered {ends[3] - asked:.1f} s after it was sent")
        if 1 not in ends:
            problems.append("the span never ended")
    except OSError as error:
        problems.append(repr(error))
    fail_on(problems)


# Requests without FCGI_KEEP_CONN on one connection: the first is its last,
# and begin records after it in the stream begin nothing, so the same bytes
# get the same answer however they arrive: the first request's, then the
# connection's end.
NOT_KEPT = [fcgi.request_bytes(env, request_id) for env, request_id in zip(ENVS[:8], IDS)]
SEGMENTATIONS = {
    "in one write": [b"".join(NOT_KEPT)],
    "in 64-byte writes": [b"".join(NOT_KEPT)[at:at + 64] for at in range(0, len(b"".join(NOT_KEPT)), 64)],
    "a request a write, 1 ms apart": NOT_KEPT,
}


@pytest.mark.parametrize("how", list(SEGMENTATIONS))
def test_requests_not_kept_on_one_connection(suite, how):
    problems = []
    try:
        with suite.responder.connect(LIVE_SECONDS) as sock:
            for piece in SEGMENTATIONS[how]:
                try:
                    sock.sendall(piece)
                except OSError:
                    break
                time.sleep(0.001)
            data = fcgi.read_to_end(sock, LIVE_SECONDS)
        got = fcgi.outline(fcgi.parse_records(data))
        problems.append(fcgi.outline_problem([suite.expected([answer(ENVS[0], IDS[0])])[0]], got, True))
    except OSError as error:
        problems.append(repr(error))
    fail_on(problems)


# The connections one process holds: past FCGI_MAX_CONNS a new connection
# takes the slot of the oldest idle kept one, which the responder closes,
# and never that of a connection whose request body is still coming; with
# no idle kept connection it waits for a free slot. Connections whose
# requests are answered, their bodies still coming, count apart.
BODY_COMING = fcgi.begin(flags=KEEP) + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(PROBE)) \
    + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"the first half of a body")


def test_oldest_idle_connection_gives_its_slot(suite):
    """FCGI_MAX_CONNS (1,024) idle kept connections beside an older one still
    sending its body, and one more: the oldest idle one closes, every other
    is answered."""
    body = BODY_COMING
    problems = []
    kept = []
    try:
        # The oldest: answered, its body still coming.
        posting = suite.responder.connect(LIVE_SECONDS)
        kept.append(posting)
        posting.sendall(body)
        records, ended = fcgi.read_records(posting, 1, LIVE_SECONDS)
        problems.append(fcgi.outline_problem([suite.reply(suite.probe)], fcgi.outline(records), ended))
        # It counts apart from the connections held: MAX_CONNECTIONS
        # beside it fill the process.
        for number in range(2, MAX_CONNECTIONS + 2):
            kept.append(suite.responder.connect(LIVE_SECONDS))
            problems.append(suite.answered(suite.probe, f"kept connection {number}: ", kept[-1], within=LIVE_SECONDS))
            if any(problems):
                break
        else:
            problems.append(suite.answered(suite.probe, "a connection past the bound: ", within=LIVE_SECONDS))
            closed, data = fcgi.wait_closed(kept[1], LIVE_SECONDS)
            if not closed or data:
                problems.append(f"the oldest idle kept connection is {'closed' if closed else 'open'} and sent "
                                f"{data!r} {LIVE_SECONDS} s after a connection past the bound was answered")
            # The web server finds its oldest connection closed before it
            # sends on it: its next request goes on a new connection.
            problems.append(suite.answered(suite.probe, "the request that would have used it: ", within=LIVE_SECONDS))
            posting.sendall(fcgi.record(fcgi.STDIN, b" and the second") + fcgi.record(fcgi.STDIN))
            problems.append(suite.answered(suite.probe, "the connection whose body was coming, again: ", posting, 2,
                                           LIVE_SECONDS))
            for number, sock in enumerate(kept[2:], 3):
                problems.append(suite.answered(suite.probe, f"kept connection {number} again: ", sock, 2,
                                               LIVE_SECONDS))
                if any(problems):
                    break
    except OSError as error:
        problems.append(repr(error))
    finally:
        for sock in kept:
            sock.close()
    fail_on(problems)


def open_draining(suite, count, draining, problems):
    """Opens `count` kept connections into `draining`, each answered with
    its body still coming: none of them needs more than the body's end or
    its web server's next request. False, with the problem, when one is
    not answered so."""
    for number in range(1, count + 1):
        sock = suite.responder.connect(LIVE_SECONDS)
        draining.append(sock)
        sock.sendall(BODY_COMING)
        records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
        problem = fcgi.outline_problem([suite.reply(suite.probe)], fcgi.outline(records), ended)
        if problem:
            problems.append(f"draining connection {number}: {problem}")
            return False
    return True


def test_draining_connections_count_apart(suite):
    """FCGI_MAX_CONNS and DRAINING_EXTRA (200) kept connections answered while
    their bodies still come, and one more: it is answered at once, and each
    of them takes its next request."""
    problems = []
    draining = []
    try:
        if open_draining(suite, MAX_CONNECTIONS + DRAINING_EXTRA, draining, problems):
            problems.append(suite.answered(suite.probe, "a connection beside them: ", within=LIVE_SECONDS))
            # As Apache does: the next request of the same id, the rest
            # of the body never sent; or the body's end, then the next.
            for number, sock in enumerate(draining, 1):
                if number % 2 == 0:
                    sock.sendall(fcgi.record(fcgi.STDIN))
                problems.append(suite.answered(suite.probe, f"draining connection {number} again: ", sock,
                                               within=LIVE_SECONDS))
                if any(problems):
                    break
    except OSError as error:
        problems.append(repr(error))
    finally:
        for sock in draining:
            sock.close()
    fail_on(problems)


def test_draining_connections_in_every_slot(suite):
    """Every slot taken by kept connections answered while their bodies
    still come (FCGI_MAX_CONNS and the DRAINING_ROOM apart): the next connection
    waits in the socket's queue, is neither accepted and closed nor
    reported as a failure, and is answered once one of them ends."""
    problems = []
    draining = []
    waiting = None
    try:
        if open_draining(suite, MAX_CONNECTIONS + DRAINING_ROOM, draining, problems):
            waiting = suite.responder.connect(LIVE_SECONDS)
            waiting.sendall(fcgi.request_bytes(suite.probe))
            readable = fcgi.readable([waiting], 1)
            if readable:
                closed, data = fcgi.wait_closed(waiting, 0)
                problems.append(f"{'closed' if closed else 'answered'} ({data[:100]!r}) while every slot is held")
            else:
                draining.pop(0).close()
                records, ended = fcgi.read_records(waiting, 1, LIVE_SECONDS)
                problems.append(fcgi.outline_problem([suite.reply(suite.probe)], fcgi.outline(records), ended))
    except OSError as error:
        problems.append(repr(error))
    finally:
        for sock in draining + ([waiting] if waiting else []):
            sock.close()
    fail_on(problems)


def test_silent_connections_hold_every_slot(suite):
    """FCGI_MAX_CONNS (1,024) connections that send nothing: the next waits for
    a free slot, then is answered at once."""
    problems = []
    silent = []
    waiting = None
    try:
        silent = [suite.responder.connect(LIVE_SECONDS) for _ in range(MAX_CONNECTIONS)]
        waiting = suite.responder.connect(LIVE_SECONDS)
        waiting.sendall(fcgi.request_bytes(suite.probe))
        readable = fcgi.readable([waiting], 1)
        if readable:
            problems.append(f"answered while {MAX_CONNECTIONS} other connections hold every slot")
        silent.pop(0).close()
        records, ended = fcgi.read_records(waiting, 1, LIVE_SECONDS)
        problems.append(fcgi.outline_problem([suite.reply(suite.probe)], fcgi.outline(records), ended))
    except OSError as error:
        problems.append(repr(error))
    finally:
        for sock in silent + ([waiting] if waiting else []):
            sock.close()
    fail_on(problems)


def open_huge_readers(suite, count, readers):
    """Opens `count` connections into `readers`, each asking for the 64 MiB
    span, none of which is ever read."""
    huge = fcgi.request_bytes(variables(suite.folder, f";bytes=0-{HUGE - 1}", "huge"))
    for _ in range(count):
        readers.append(suite.responder.connect(LIVE_SECONDS))
        readers[-1].sendall(huge)


def test_output_bound(suite):
    """What waits for readers that take nothing is bounded for the whole
    process, and holds back only the spans: beside 100 readers that never
    read their 64 MiB spans, 10 new requests are answered at once, one after
    another, and the resident memory stays under the bound (unless "memory"
    is left out)."""
    readers = []
    problems = []
    try:
        open_huge_readers(suite, STALLED_READERS, readers)
        # Each reader's reply has begun when its first bytes are in.
        unanswered = list(readers)
        deadline = time.monotonic() + LIVE_SECONDS
        while unanswered and time.monotonic() < deadline:
            readable = fcgi.readable(unanswered, max(0.0, deadline - time.monotonic()))
            unanswered = [sock for sock in unanswered if sock not in readable]
        if unanswered:
            problems.append(f"{len(unanswered)} of {STALLED_READERS} span requests not begun")
        for number in range(NEW_REQUESTS):
            problem = suite.answered(suite.probe, f"new request {number + 1}: ", within=LIVE_SECONDS)
            if problem:
                problems.append(problem)
                break
        if "memory" not in suite.left_out:
            resident = suite.responder.resident_kib()
            if resident >= OUTPUT_RESIDENT_BOUND_KIB:
                problems.append(f"{resident:,} KiB resident")
    except OSError as error:
        problems.append(repr(error))
    finally:
        for sock in readers:
            sock.close()
    # Each reader gone during its reply is reported, as any.
    suite.responder.descriptors()
    log = suite.shared.new_report()
    lines = log.splitlines(keepends=True)
    if len(lines) > STALLED_READERS or not all(CONNECTION_REPORT.fullmatch(line) for line in lines):
        problems.append(f"expected a report of each lost connection, got {log[:300]!r}")
    fail_on(problems)


# More readers that never read than the process's output lets take a piece
# at once (16 MiB in all, 256 KiB a piece): the spans held back wait on the
# process, but their sockets are full, which is their readers' doing.
CROWDED_READERS = 256


def test_readers_held_back_are_closed_by_the_write_deadline(suite):
    """256 readers that never read their 64 MiB spans: every one is closed
    by the write deadline, those whose next piece the process's output held
    back too."""
    readers = []
    problems = []
    started = time.monotonic()
    try:
        open_huge_readers(suite, CROWDED_READERS, readers)
        until = started + WRITE_DEADLINE + DEADLINE_SLACK
        while time.monotonic() < until and connections_held(suite.responder.process.pid) > 0:
            time.sleep(0.2)
        held = connections_held(suite.responder.process.pid)
        if held:
            problems.append(f"{held} of {CROWDED_READERS} readers still open {WRITE_DEADLINE + DEADLINE_SLACK} s "
                            "after their requests")
    except OSError as error:
        problems.append(repr(error))
    finally:
        for sock in readers:
            sock.close()
    suite.responder.descriptors()
    suite.shared.new_report()
    fail_on(problems)


def test_deadlines(suite):
    """Connections that hold only themselves: beside connections that send
    nothing, stop inside a request or never read their reply, new requests
    are answered at once; the responder closes the stalled ones after the
    deadline, and a kept connection idle between its requests stays. All of
    them wait out the deadline together, so this is one case that names each
    of its findings."""
    findings = Findings()
    pairs = fcgi.name_value_pairs(suite.probe)
    params = fcgi.record(fcgi.PARAMS, pairs)
    # Each row: what the connection sends at once, then one piece a
    # second. A connection that owes a request's parameters is closed the
    # deadline after its begin record, whatever comes after it; one that
    # owes nothing but the rest of a record or a body, the deadline after its
    # last bytes. A row whose connection has a request answered first gets
    # that answer and nothing else.
    keep = fcgi.KEEP_CONNECTION
    answered_first = fcgi.request_bytes(suite.probe, keep=True)
    stalled = [
        ("a new connection that never sends a byte", b"", []),
        ("a connection that stops inside a record header", fcgi.begin()[:5], []),
        ("a connection that stops after its begin record", fcgi.begin(), []),
        ("a connection that stops inside its parameters", fcgi.begin() + params[:40], []),
        ("a connection that stops before the end of its parameters", fcgi.begin() + params, []),
        ("a connection whose parameters trickle in, a byte a second", fcgi.begin() + params[:8],
         [params[i:i + 1] for i in range(8, len(params))]),
        ("a kept connection whose aborted request is followed by one that stops inside its parameters",
         fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:20]) + fcgi.record(fcgi.ABORT_REQUEST)
         + fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:20]), []),
        ("a kept connection answered while its body comes, whose body then stops",
         answered_first[:-8] + fcgi.record(fcgi.STDIN, b"the first part of a body"), []),
        ("a kept connection answered, then 4 bytes of a record header", answered_first + fcgi.begin()[:4], []),
        ("a kept connection answered, then half of a record", answered_first + params[:len(params) // 2], []),
        # The clock of an aborted request ends with it: the next request,
        # begun 28 s later, has its own (and closes the connection with its
        # answer, as it is not kept).
        ("a kept connection whose request is aborted, then one begun 28 s later answered",
         fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:20]) + fcgi.record(fcgi.ABORT_REQUEST),
         [b""] * 27 + [fcgi.request_bytes(suite.probe)[:30], b"", b"", fcgi.request_bytes(suite.probe)[30:]]),
    ]
    pieces = {name: list(rest) for name, _, rest in stalled}
    aborted = fcgi.record(fcgi.END_REQUEST, fcgi.end_request())
    held = []
    kept = None
    readers = []
    huge = variables(suite.folder, f";bytes=0-{HUGE - 1}", "huge")
    try:
        for name, data, _ in stalled:
            since = time.monotonic()
            sock = suite.responder.connect(LIVE_SECONDS)
            sock.sendall(data)
            held.append((name, sock, since))
        kept = suite.responder.connect(LIVE_SECONDS)
        kept_problems = [suite.answered(suite.probe, "its first request: ", kept, 1, LIVE_SECONDS)]
        # Readers that never read: a span larger than any socket buffer,
        # and, on a kept connection, a reply of 1 MiB (read whole, so that
        # it waits in the connection's output) with another request behind
        # it, ready while that output waits.
        mib = variables(suite.folder, f";bytes=0-{(1 << 20) - 1}", "big")
        for what, data, spanned in [
                ("a reader that never reads its 64 MiB span", fcgi.request_bytes(huge), huge),
                ("a kept connection that asks for a 1 MiB span and, as request 2, a small one, and never reads",
                 fcgi.request_bytes(mib, 1, keep=True) + fcgi.request_bytes(suite.probe, 2, keep=True), mib)]:
            readers.append((what, suite.responder.connect(LIVE_SECONDS), spanned))
            readers[-1][1].sendall(data)
        reader_since = time.monotonic()
        live = [None if fcgi.readable([sock], LIVE_SECONDS) else
                f"{what}: no byte within {LIVE_SECONDS} s" for what, sock, _ in readers]
        live += [suite.answered(env, f"{what}: ", within=LIVE_SECONDS)
                 for what, env in [("a span of 1000 bytes", suite.probe),
                                   ("a span of 3 MiB", variables(suite.folder, f";bytes=0-{BIG - 1}", "big")),
                                   ("a debug listing", variables(suite.folder, QUERY_STRING="debug"))]]
        findings.add("beside connections stalled in every way and a reader that never reads, "
                     "new requests are answered at once", live)

        closed = {}
        got = {name: b"" for name, _, _ in held}
        end = held[0][2] + REQUEST_DEADLINE + DEADLINE_SLACK
        next_trickle = time.monotonic() + 1
        while len(closed) < len(held) and time.monotonic() < end:
            waiting = [sock for name, sock, _ in held if name not in closed]
            readable = fcgi.readable(waiting, 0.2)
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
            # An abort is answered by its request's end, an answered
            # request by its reply, and nothing else.
            answers = got[name].replace(aborted, b"", 1) if "aborted" in name else got[name]
            if "answered" in name and fcgi.outline(fcgi.parse_records(answers)) != [suite.reply(suite.probe)]:
                problems.append(f"expected the answer to its request alone, got {got[name][:200]!r}")
            elif "answered" not in name and answers:
                problems.append(f"sent {got[name][:200]!r}")
            findings.add(f"{name}: closed after the deadline", problems)

        # A reader's reply stops when its socket is full; the responder
        # closes it a deadline later, cutting the reply.
        until = reader_since + WRITE_DEADLINE + DEADLINE_SLACK
        while time.monotonic() < until and connections_held(suite.responder.process.pid) > 1:
            time.sleep(0.2)
        for what, reader, spanned in readers:
            try:
                data = fcgi.read_to_end(reader, timeout=LIVE_SECONDS)
            except TimeoutError:
                data = None
            reader.close()
            expected = suite.oracle(spanned).stdout
            problems = []
            if data is None:
                problems.append(f"still open {WRITE_DEADLINE + DEADLINE_SLACK} s after its request")
            else:
                outline = fcgi.outline(fcgi.parse_records(data))
                if [entry[:2] for entry in outline] != [("cut", 1)]:
                    problems.append(f"expected the span's reply cut short, and nothing else, got {fcgi.shown(outline)}")
                elif not expected.startswith(outline[0][2]) or not outline[0][2]:
                    problems.append(f"the {len(outline[0][2])} bytes of the reply are not the start of the span's")
            findings.add(f"{what}: the reply is cut after the write deadline", problems)
        readers = []

        closed, data = fcgi.wait_closed(kept, 0)
        if closed or data:
            kept_problems.append(f"{'closed' if closed else 'sent'} {data!r} while idle between requests")
        else:
            kept_problems.append(suite.answered(suite.probe, "after the deadline: ", kept, 2, LIVE_SECONDS))
    except OSError as error:
        findings.add("connections stalled beside live ones", [repr(error)])
        kept_problems = []
    finally:
        for sock in [sock for _, sock, _ in held] + [kept] + [sock for _, sock, _ in readers]:
            if sock is not None:
                sock.close()
    findings.add("a kept connection idle between its requests stays past the deadline", kept_problems)
    findings.done()


# The parameters of one request are capped: a block past the cap, or more
# variables than allowed, closes the connection without a reply, and what
# the block held is given back.
def filler(count):
    return {f"X_FILL_{i:02}": "v" * 65000 for i in range(count)}


FILLER_PAIR = len(fcgi.name_value_pairs({"X_FILL_00": "v" * 65000}))


def test_parameter_block_just_under_the_cap(suite):
    """A parameter block just under the cap is answered. No process
    environment holds 2 MiB; the reply is the one without the filler,
    which the program does not read."""
    plain = variables(suite.folder, ";bytes=0-99")
    under = (PARAMS_CAP - 8192) // FILLER_PAIR
    try:
        got = suite.responder.ask(dict(plain, **filler(under)), timeout=LIVE_SECONDS)
        problem = differences(suite.oracle(plain), got)
    except (OSError, fcgi.ConnectionEnded, ValueError) as error:
        problem = repr(error)
    fail_on([f"{under * FILLER_PAIR:,} bytes: {problem}" if problem else None])


def test_parameter_block_past_the_cap(suite):
    """A parameter block past the cap closes its connection without a reply,
    and its memory is given back (unless "memory" is left out)."""
    plain = variables(suite.folder, ";bytes=0-99")
    measure = "memory" not in suite.left_out
    before = suite.responder.resident_kib() if measure else None
    over = dict(plain, **filler(PARAMS_CAP // FILLER_PAIR + 2))
    problems = [suite.refused(fcgi.request_bytes(over))]
    if measure:
        suite.responder.descriptors()
        after = suite.responder.resident_kib()
        if after - before > RESIDENT_MARGIN_KIB:
            problems.append(f"resident memory {before:,} KiB before, {after:,} KiB after the connection closed")
    fail_on(problems)


def counted(count):
    """A request of `count` variables."""
    plain = variables(FOLDER, ";bytes=0-99")
    return dict(plain, **{f"X_{i:04}": "1" for i in range(count - len(plain))})


def test_most_variables_answered(suite):
    """MAX_VARIABLES (4096) variables are answered."""
    fail_on([suite.answered(counted(MAX_VARIABLES), within=LIVE_SECONDS)])


def test_one_variable_too_many(suite):
    """One variable past MAX_VARIABLES closes the connection without a
    reply."""
    fail_on([suite.refused(fcgi.request_bytes(counted(MAX_VARIABLES + 1)))])


def test_lingering(suite):
    """A reply done while its request body still comes: the reply is
    whole, the responder shuts its side, takes input for a while and
    closes, and meanwhile answers others at once."""
    env = variables(suite.folder, ";bytes=0-99")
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
        with suite.responder.connect(LIVE_SECONDS) as sock:
            sock.sendall(fcgi.begin() + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(env))
                         + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"x" * 100))
            records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
            problems.append(fcgi.outline_problem([suite.reply(env)], fcgi.outline(records), ended))
            sender = threading.Thread(target=trickle, args=(sock,))
            sender.start()
            try:
                problems.append(suite.answered(suite.probe, "a request meanwhile: ", within=LIVE_SECONDS))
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
    fail_on(problems)


@pytest.mark.parametrize("kind", ["unix", "TCP"])
def test_no_reset(suite, kind):
    """A record the web server sends while a reply is being written (a
    GET_VALUES, say) is never read on a connection that closes after
    its reply: the close must not answer it with a reset, which destroys
    the reply's tail before the web server has read it. Over a unix
    socket and TCP, 50 replies of 1 MiB with a GET_VALUES 2 ms after the
    request, and one of 64 MiB with a GET_VALUES during it: each whole,
    with its end record, then the end of the stream."""
    runs = [(variables(suite.folder, f";bytes=0-{(1 << 20) - 1}", "big"), 0.002)] * 50
    runs.append((variables(suite.folder, f";bytes=0-{HUGE - 1}", "huge"), 0.05))
    expected = {id(env): suite.oracle(env).stdout for env, _ in runs[-2:]}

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

    responder = suite.responder
    if kind == "TCP":
        responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper, address=("127.0.0.1", 0))
    problems = []
    try:
        for number, (env, pause) in enumerate(runs, 1):
            problem = reply_problem(responder, env, pause)
            if problem:
                problems.append(f"run {number}: {problem}")
                break
    except OSError as error:
        problems.append(repr(error))
    if kind == "TCP":
        responder.process.send_signal(signal.SIGTERM)
        problems += ending_problems(responder, "SIGTERM")
    fail_on(problems)


def test_reader_gone(suite):
    """The web server closes the connection in the middle of a reply too
    large for the socket's buffers: one line on the responder's standard
    error, and the next request is served."""
    sock = suite.responder.connect()
    sock.sendall(fcgi.request_bytes(variables(suite.folder, f";bytes=0-{HUGE - 1}", "huge")))
    fcgi.read_exactly(sock, 1 << 16)
    sock.close()
    problems = [suite.answered(suite.probe, "the request after: ")]
    # The report may come after the next request is answered: the
    # responder can take that one in a turn before the lost connection's.
    deadline = time.monotonic() + LIVE_SECONDS
    log = suite.shared.new_report()
    while not log and time.monotonic() < deadline:
        time.sleep(0.05)
        log = suite.shared.new_report()
    if not CONNECTION_REPORT.fullmatch(log):
        problems.append(f"expected one report of the lost connection, got {log!r}")
    fail_on(problems)


@pytest.mark.needs("memory")
def test_span_memory(suite):
    """A responder of its own serves a span of 1 GiB, sent as its reader
    takes it: the reply is the CGI program's, and the responder's resident
    memory never reaches the bound (16 MiB)."""
    env = variables(suite.folder, f";bytes=0-{GIANT - 1}", "giant")
    responder = fcgi.Responder(suite.program, suite.folder)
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
        if (length, digest.hexdigest(), status) != suite.oracle.digest(env):
            problems.append(f"the reply ({length:,} bytes, status {status}) is not the CGI program's")
        if peak >= RESIDENT_BOUND_KIB:
            problems.append(f"peak resident memory {peak:,} KiB")
    except (OSError, fcgi.ConnectionEnded, ValueError) as error:
        problems.append(repr(error))
    responder.process.send_signal(signal.SIGTERM)
    problems += ending_problems(responder, "SIGTERM")
    fail_on(problems)


# Under an address-space limit: at 320 MiB a responder holds every connection
# it may, kept and answered; at 16 MiB, where its memory runs out first, the
# idle kept connections give theirs back, oldest first, so that each new
# connection is still answered.
ADDRESS_LIMITS = [
    (f"320 MiB: {MAX_CONNECTIONS} kept connections, each answered", 320),
    (f"16 MiB: {MAX_CONNECTIONS} kept connections one after another, each answered, the oldest idle ones "
     "closed for memory", 16),
]


@pytest.mark.needs("memory")
@pytest.mark.parametrize("name, limit_mib", rows(ADDRESS_LIMITS))
def test_address_limit(suite, name, limit_mib):
    responder = fcgi.Responder(suite.program, suite.folder, limit=limit_mib << 20)
    problems = []
    kept = []
    try:
        for number in range(1, MAX_CONNECTIONS + 1):
            kept.append(responder.connect(LIVE_SECONDS))
            problem = suite.answered_by(responder, suite.probe, f"connection {number}: ", kept[-1], 1, LIVE_SECONDS)
            if problem:
                problems.append(problem)
                break
        open_ones = sum(1 for sock in kept if not fcgi.wait_closed(sock, 0.01)[0])
        if limit_mib == 320 and open_ones != MAX_CONNECTIONS:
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
    fail_on(problems)


# A failed accept never ends the responder: strace fails its first accept
# call; the failures of exhaustion and the unforeseen are reported once, and
# the request waiting is answered.
@pytest.mark.needs("strace")
@pytest.mark.parametrize("error_name, reported", [
    pytest.param(error_name, reported, id=f"{error_name}, {'one report' if reported else 'nothing reported'}")
    for error_name, reported in ACCEPT_ERRORS])
def test_accept_error(suite, error_name, reported):
    with tempfile.NamedTemporaryFile(prefix="folia-accept-trace-") as trace:
        responder = fcgi.Responder(suite.program, suite.folder, wrapper=[
            "strace", "-f", "-qq", "-o", trace.name, "-e", "trace=accept,accept4",
            "-e", f"inject=accept,accept4:error={error_name}:when=1"])
        problems = [suite.answered_by(responder, suite.probe, "the first request: ", within=LIVE_SECONDS),
                    suite.answered_by(responder, suite.probe, "the next: ", within=LIVE_SECONDS)]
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
    fail_on(problems)


def test_descriptors_run_out(suite):
    """Descriptors run out for real: 48 connections to a responder of 32
    descriptors. It holds what it may, answers on those, reports the accept
    error, and takes the rest once they close."""
    limit = 32
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper, descriptor_limit=limit)
    link = variables(suite.folder)  # a link document: no descriptor of its own
    socks = []
    try:
        socks = [responder.connect(LIVE_SECONDS) for _ in range(limit + 16)]
        problems = [suite.answered_by(responder, link, "a request on a connection held: ", socks[0], 1,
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
    problems.append(suite.answered_by(responder, suite.probe, "a request once they close: ", within=LIVE_SECONDS))
    responder.process.send_signal(signal.SIGTERM)
    # One report for each run of failures: the connections close while
    # the responder waits to accept again, so there may be a second run.
    report = f"folia.cgi: FastCGI {texts.error('accept', 'EMFILE')}\n".encode()
    log = responder.standard_error()
    if not log or log.replace(report, b""):
        problems.append(f"standard error {log!r}, expected the line {report!r}")
    problems += ending_problems(responder, "SIGTERM", log)
    fail_on(problems)


@pytest.mark.needs("strace")
def test_stop_while_ready(suite):
    """A stop that comes while a socket is ready: strace holds every
    wait for the sockets back before it begins, so that the client's
    next request is always there when the wait starts, and the signal,
    sent meanwhile, never comes alone. It is still seen at the next wait:
    the client's connection closes after whole replies, and the process
    ends."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=epoll_wait",
        "-e", "inject=epoll_wait:delay_enter=200000"])
    problems = []
    expected = [suite.reply(suite.probe)]
    request = fcgi.request_bytes(suite.probe, keep=True)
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
    fail_on(problems)


@pytest.mark.needs("strace")
@pytest.mark.parametrize("host", [pytest.param(None, id="unix socket"), pytest.param("127.0.0.1", id="TCP 127.0.0.1"),
                                  pytest.param("::1", id="TCP ::1")])
def test_reply_writes(suite, host):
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
    with tempfile.NamedTemporaryFile(prefix="folia-trace-") as trace:
        responder = fcgi.Responder(suite.program, suite.folder, address=host and (host, 0), wrapper=[
            "strace", "-f", "-qq", "-o", trace.name,
            "-e", "trace=accept,accept4,setsockopt,sendmsg,sendto,send,write,writev,recv,recvfrom,recvmsg,read"])
        problems = []
        try:
            # strace is ready once a first request is answered.
            problems.append(suite.answered_by(responder, suite.probe, within=LIVE_SECONDS * 2))
            with responder.connect(LIVE_SECONDS) as sock:
                for suffix in spans:
                    env = variables(suite.folder, suffix, "big")
                    problems.append(suite.answered_by(responder, env, f"{suffix}: ", sock=sock))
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
    fail_on(problems)


def test_sigpipe_does_not_end_the_responder(suite):
    """SIGPIPE, which a reader who leaves mid-reply raises, leaves the same
    process running and answering."""
    os.kill(suite.responder.process.pid, signal.SIGPIPE)
    problems = [suite.answered(suite.probe, "after SIGPIPE: ", within=LIVE_SECONDS)]
    if suite.responder.process.poll() is not None:
        problems.append(f"the responder ended with {suite.responder.process.returncode}")
    fail_on(problems)


def test_sigusr1_ends_an_idle_responder(suite):
    """SIGUSR1, multiwatch's request for a graceful end, ends an idle
    responder as SIGTERM does."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper)
    problems = [suite.answered_by(responder, suite.probe)]
    responder.process.send_signal(signal.SIGUSR1)
    problems += ending_problems(responder, "SIGUSR1")
    fail_on(problems)


def test_sigterm_during_a_broken_off_request(suite):
    """SIGTERM while a connection's parameters are coming: when that
    connection breaks off, the process ends instead of waiting for
    another."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper)
    problems = [suite.answered_by(responder, suite.probe)]
    sock = responder.connect()
    sock.sendall(fcgi.begin() + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(suite.probe))[:30])
    time.sleep(0.3)
    responder.process.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    sock.close()
    problems += ending_problems(responder, "SIGTERM")
    fail_on(problems)


def test_sigterm_during_parameters(suite):
    """SIGTERM while a request's parameters are coming: the web server
    completes the request, it is answered, then the process ends. A
    connection that comes after the signal is left to the other processes
    of the listening socket: never accepted, never answered."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper)
    problems = [suite.answered_by(responder, suite.probe)]
    data = fcgi.request_bytes(suite.probe)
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
                problems.append(fcgi.outline_problem([suite.reply(suite.probe)], fcgi.outline(records), ended))
                closed, got = fcgi.wait_closed(late, 10)
                if got or not closed:
                    problems.append(f"a connection after the signal: {'closed after' if closed else 'open, and'} "
                                    f"{fcgi.shown(fcgi.outline(fcgi.parse_records(got)))}")
    except OSError as error:
        problems.append(repr(error))
    problems += ending_problems(responder, "SIGTERM")
    fail_on(problems)


def test_sigterm_closes_idle_connections(suite):
    """SIGTERM with connections between requests or before their first:
    each is closed at once, and the process ends without waiting for a
    deadline."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper)
    problems = []
    socks = []
    try:
        socks = [responder.connect(LIVE_SECONDS) for _ in range(3)]
        problems.append(suite.answered_by(responder, suite.probe, "a kept request: ", socks[0], 1, LIVE_SECONDS))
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
    fail_on(problems)


def test_sigterm_during_a_reply(suite):
    """SIGTERM during a reply that the client reads slowly: the reply comes
    whole, then the process ends with status 0."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper)
    sock = responder.connect()
    sock.sendall(fcgi.request_bytes(variables(suite.folder, f";bytes=0-{HUGE - 1}", "huge")))
    first = fcgi.read_exactly(sock, 1 << 20)
    responder.process.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    problems = []
    if not responder.alive():
        problems.append("ended before its reply was read")
    rest = fcgi.read_to_end(sock, timeout=60)
    sock.close()
    body = b"".join(content for kind, _, content in fcgi.parse_records(first + rest) if kind == fcgi.STDOUT)
    header = b"Content-type: application/octet-stream\n\n"
    expected = header + b"\x00" * 8 + b"WXRB" + b"\x00" * (HUGE - 12)
    if body != expected:
        problems.append(f"the reply in progress: {len(body)} bytes, not the {len(expected)} of the span")
    problems += ending_problems(responder, "SIGTERM")
    fail_on(problems)


@pytest.mark.parametrize("value", ["0", "1025", "64x", "", "-1", "99999999999999999999"])
def test_storage_threads_setting_refused(suite, value):
    """A FOLIA_STORAGE_THREADS that is no count from 1 to 1024 stops the
    responder at its start, with exit status 1 and the line that names it."""
    fail_on(refused_at_start(suite, {"FOLIA_STORAGE_THREADS": value},
                             f'folia.cgi: FOLIA_STORAGE_THREADS: "{value}" is not a count from 1 to 1024\n'))


def refused_at_start(suite, env, line):
    """The problems unless a responder started with `env` ends at once with
    exit status 1, `line` its standard error."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper, env=env)
    problems = []
    try:
        status = responder.process.wait(timeout=LIVE_SECONDS)
        if status != 1:
            problems.append(f"exit status {status}, not 1")
    except subprocess.TimeoutExpired:
        problems.append("still running")
    responder.stop()
    if responder.standard_error() != line.encode():
        problems.append(f"standard error {responder.standard_error()!r}, expected {line.encode()!r}")
    responder.remove()
    return problems


def test_storage_threads_setting_taken(suite):
    """A FOLIA_STORAGE_THREADS within its range is taken: the responder
    answers, and ends as ever."""
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper,
                               env={"FOLIA_STORAGE_THREADS": "1024"})
    problems = [suite.answered_by(responder, suite.probe)]
    responder.process.send_signal(signal.SIGTERM)
    fail_on(problems + ending_problems(responder, "SIGTERM"))


@pytest.mark.needs("landlock")
def test_confined_to_the_document_folder(suite, tmp_path):
    """With FOLIA_DOCUMENT_ROOT the responder opens nothing outside the
    folder: a canary beside it, a symbolic link to the canary inside it, a
    path that climbs out and /etc/passwd are each the open's 599, as the CGI
    program under the same setting answers them, and no byte of them
    reaches the reader; documents inside are answered as ever."""
    outside = tmp_path / "outside"
    outside.mkdir()
    canary = outside / "canary"
    secret = b"CANARY-" * 200
    canary.write_bytes(b"\0" * 8 + b"WXRB" + secret)
    link = os.path.join(suite.folder, "link-to-canary")
    os.symlink(canary, link)
    confined = {"FOLIA_DOCUMENT_ROOT": suite.folder}
    responder = fcgi.Responder(suite.program, suite.folder, wrapper=suite.wrapper, env=confined)
    problems = []
    try:
        ways_out = [(str(outside), "canary"), (suite.folder, "link-to-canary"),
                    (suite.folder, f"../{os.path.relpath(canary, os.path.dirname(suite.folder))}"), ("/etc", "passwd")]
        # A span is refused at its open; a size, which takes no open, as the
        # stat of a file it may not reach.
        refused = [(variables(folder, suffix, name), message) for folder, name in ways_out for suffix, message in [
            (";bytes=0-99", b"open: Error 13 (Permission denied)"),
            (";size", b"stat: Error 13 (Permission denied)")]]
        answered = [suite.probe, variables(suite.folder, ";bytes=0-20000"), variables(suite.folder, ";size"),
                    variables(suite.folder)]
        for env, denied in refused + [(env, None) for env in answered]:
            env = {**env, **confined}
            try:
                got = responder.ask(env, timeout=LIVE_SECONDS)
            except (OSError, fcgi.ConnectionEnded) as error:
                problems.append(f"{env['PATH_TRANSLATED']}: {error!r}")
                continue
            expected = suite.oracle(env)
            problem = differences(expected, got)
            if problem:
                problems.append(f"{env['PATH_TRANSLATED']}: {problem}")
            if b"CANARY" in got.stdout or b"root:" in got.stdout or struct.pack("<I", len(secret) + 12) in got.stdout:
                problems.append(f"{env['PATH_TRANSLATED']}: bytes or the size of the file outside reached the reader")
            if denied is not None and b"folia.cgi: " + denied + b"\n" not in got.stdout:
                problems.append(f"{env['PATH_TRANSLATED']}: not refused as {denied!r}: {got.stdout[:120]!r}")
        # Inside, the same bytes as without the setting.
        for env in answered:
            if differences(suite.oracle(env), responder.ask(env, timeout=LIVE_SECONDS)):
                problems.append(f"{env['PATH_TRANSLATED']}: not the reply of an unconfined program")
    finally:
        os.unlink(link)
    responder.process.send_signal(signal.SIGTERM)
    fail_on(problems + ending_problems(responder, "SIGTERM"))


@pytest.mark.needs("landlock")
@pytest.mark.parametrize("folders, error", [
    pytest.param("/nonexistent-folder", "Error 2 (No such file or directory)", id="a missing folder"),
    pytest.param("/etc/passwd", "Error 20 (Not a directory)", id="a file"),
    pytest.param("", "Error 22 (Invalid argument)", id="empty"),
    pytest.param("::", "Error 22 (Invalid argument)", id="no folder between the colons"),
])
def test_confinement_refused(suite, folders, error):
    """A FOLIA_DOCUMENT_ROOT that cannot be set up stops the responder at
    its start, exit status 1 and a line that names the setting."""
    fail_on(refused_at_start(suite, {"FOLIA_DOCUMENT_ROOT": folders},
                             f'folia.cgi: FOLIA_DOCUMENT_ROOT: no confinement to "{folders}": {error}\n'))
