"""A Windows build as a FastCGI application under Wine, as a web server meets
it on the named pipe (pipe_host.exe plays IIS, mod_fcgid or mod_fastcgi):
broken record streams that end their connection, management records, one
request at a time, a kept connection of 1,000 requests, readers who leave or
stall, the deadlines of stalled connections, replies cut or whole, and the
shutdown event in every state a connection can be in.

    python3 -m pytest tests/windows --program build-win64/folia.cgi.exe [--pipe mod_fcgid]

pipe_host.exe is looked for beside the program; --pipe names the pipe it
makes (harness/pipe_host.py's PIPES), and the cases that need what that
server does not pass (the shutdown event, the mutex) are skips. After every
case that uses the shared responder, it must still run and answer the next
request on a new connection exactly.
"""

import os
import shutil
import tempfile
import time

import pytest

from harness import fastcgi_client as fcgi
from harness import options, samples, storage
from harness import wine as harness_wine
from harness.pipe_host import PipeClosed, PipeHost
from harness.stream_faults import CLOSES, STAYS, stream_faults

SCRIPT = "/cgi-bin/folia.cgi"
# "At once", under Wine on a loaded machine.
LIVE_SECONDS = 10
REQUEST_DEADLINE = 30  # seconds from a connection's accept, or its begin record, to its parameters' end
DEADLINE_SLACK = 15
DEADLINE_EARLY = 1
# How soon the shutdown event ends a process that waits for nothing of a
# request's (a few milliseconds under Wine).
SHUTDOWN_SECONDS = 1
# What this process does, as GET_VALUES answers it on Windows.
VALUES = {"FCGI_MAX_CONNS": "1", "FCGI_MAX_REQS": "1", "FCGI_MPXS_CONNS": "0"}
OCTETS = b"Content-type: application/octet-stream\n\n"
# A document larger than the span the responder reads before the reply
# begins (1 MiB), whose rest it sends in pieces.
LARGE_SIZE = 4 << 20


def large_document():
    pattern = bytes(range(251))
    return samples.GUIDE[:12] + (pattern * (LARGE_SIZE // len(pattern) + 1))[:LARGE_SIZE - 12]


def variables(folder, suffix="", name="guide"):
    return {"PATH_TRANSLATED": harness_wine.path_in_windows(os.path.join(folder, name)) + suffix,
            "PATH_INFO": f"/docs/{name}{suffix}", "SERVER_NAME": "example.org", "SERVER_PORT": "8080",
            "SCRIPT_NAME": SCRIPT}


def size_reply(request_id=1):
    return ("end", request_id, OCTETS + len(samples.GUIDE).to_bytes(4, "little"), b"", 0, 0)


def span_reply(start, end, request_id=1):
    return ("end", request_id, OCTETS + samples.GUIDE[start:end + 1], b"", 0, 0)


@pytest.fixture(scope="module")
def windows(request):
    """The Windows build, its pipe_host.exe and a Wine prefix of their own,
    with the fixture folder."""
    program = options.program(request.config)
    if not os.path.exists(program) or open(program, "rb").read(2) != b"MZ":
        pytest.skip("these cases need a Windows build: give --program folia.cgi.exe")
    host_program = os.path.join(os.path.dirname(program), "pipe_host.exe")
    if not os.path.exists(host_program):
        pytest.skip(f"no pipe_host.exe beside {program}: build the Windows tree's tests")
    bits = harness_wine.pe_bits(program)
    wine = harness_wine.loader(bits)
    prefix = harness_wine.Prefix(bits)
    folder = tempfile.mkdtemp(prefix="folia-pipe-docs-")
    with open(os.path.join(folder, "guide"), "wb") as f:
        f.write(samples.GUIDE)
    with open(os.path.join(folder, "large"), "wb") as f:
        f.write(large_document())
    prefix.start(wine)
    pipe = request.config.getoption("--pipe")

    def start():
        return PipeHost(wine, host_program, harness_wine.path_in_windows(program), prefix.environment(), folder,
                        pipe)

    try:
        yield folder, start
    finally:
        prefix.stop()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def shared_host(windows):
    folder, start = windows
    host = start()
    yield host
    if not host.has_shutdown_event:
        host.close()
        return
    host.signal_shutdown()
    code = host.exit_code(30)
    host.close()
    assert code == 0, f"exit code {code} after the shutdown event, not 0"


def needs_shutdown_event(host):
    if not host.has_shutdown_event:
        host.close()
        pytest.skip(f"the {host.pipe} pipe comes without a shutdown event")


def answered(host, folder, prefix=""):
    """A problem text unless a size request is answered exactly."""
    try:
        got = fcgi.outline_of(host.ask(variables(folder, ";size"), timeout=LIVE_SECONDS))
    except (OSError, fcgi.ConnectionEnded, ValueError, PipeClosed) as error:
        return f"{prefix}{error!r}"
    return None if got == size_reply() else f"{prefix}{fcgi.shown([got])}"


@pytest.fixture
def shared(windows, shared_host):
    """The responder the cases share; after the case it must still run and
    answer the next request exactly."""
    yield shared_host
    assert shared_host.alive(), "the responder has ended"
    problem = answered(shared_host, windows[0], "the next request: ")
    assert problem is None, problem


def fail_on(problems):
    problems = [p for p in problems if p]
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


# The record streams that no sound client sends (harness/stream_faults.py)
# that end their connection, or are answered, without more from the web
# server: a named pipe has no half-close, so a stream cut short waits for
# its deadline instead, and one request at a time is all a pipe carries.
# Each with whether the responder then closes the connection.
STREAMS = [(name, data, expected, how == CLOSES)
           for name, data, expected, how in stream_faults({"PATH_TRANSLATED": "Z:\\guide;bytes=0-99"}, VALUES)
           if how in (CLOSES, STAYS)]


@pytest.mark.parametrize("name, data, expected, closes", [pytest.param(*row, id=row[0]) for row in STREAMS])
def test_stream(shared, name, data, expected, closes):
    problems = []
    try:
        with shared.connect() as connection:
            connection.sendall(data)
            records, ended = fcgi.read_records(connection, len(expected) or 1, LIVE_SECONDS if closes else 2)
            problems.append(fcgi.outline_problem(expected, fcgi.outline(records)))
            if closes and not ended:
                closed, rest = fcgi.wait_closed(connection, LIVE_SECONDS)
                if not closed or rest:
                    problems.append(f"{'closed after' if closed else 'still open, with'} {rest!r}")
    except (OSError, PipeClosed) as error:
        problems.append(repr(error))
    fail_on(problems)


def test_one_request_at_a_time(shared, windows):
    """A second request begun while one is in progress is refused as the
    protocol says (FCGI_CANT_MPX_CONN); the first is answered."""
    folder = windows[0]
    env = variables(folder, ";bytes=0-99")
    keep = fcgi.KEEP_CONNECTION
    data = (fcgi.begin(flags=keep) + fcgi.begin(flags=keep, request_id=2)
            + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(env)) + fcgi.record(fcgi.PARAMS)
            + fcgi.record(fcgi.STDIN))
    with shared.connect() as connection:
        connection.sendall(data)
        records, ended = fcgi.read_records(connection, 2, LIVE_SECONDS)
    fail_on([fcgi.outline_problem([("end", 2, b"", b"", 0, fcgi.CANT_MPX_CONN), span_reply(0, 99)],
                                  fcgi.outline(records), ended)])


def test_request_not_kept_closes_after_its_reply(shared, windows):
    """A request without FCGI_KEEP_CONN: the reply, then the connection's
    end, once the web server has read it."""
    with shared.connect() as connection:
        connection.sendall(fcgi.request_bytes(variables(windows[0], ";bytes=0-8191")))
        data = fcgi.read_to_end(connection, LIVE_SECONDS)
    fail_on([fcgi.outline_problem([span_reply(0, 8191)], fcgi.outline(fcgi.parse_records(data)))])


def test_next_request_while_a_body_still_comes(shared, windows):
    """As Apache does: a kept request answered while its body still comes,
    then the next request of the same id, the rest of the body never sent:
    each answered."""
    folder = windows[0]
    first = variables(folder, ";bytes=0-99")
    begun = (fcgi.begin(flags=fcgi.KEEP_CONNECTION) + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(first))
             + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"the first half of a body"))
    with shared.connect() as connection:
        connection.sendall(begun)
        records, ended = fcgi.read_records(connection, 1, LIVE_SECONDS)
        problems = [fcgi.outline_problem([span_reply(0, 99)], fcgi.outline(records), ended)]
        connection.sendall(fcgi.request_bytes(variables(folder, ";size"), keep=True))
        records, ended = fcgi.read_records(connection, 1, LIVE_SECONDS)
        problems.append(fcgi.outline_problem([size_reply()], fcgi.outline(records), ended))
    fail_on(problems)


def test_body_that_ends_before_its_parameters(shared, windows):
    """A kept request whose body ends before its parameters do is over with
    its answer: the connection then rests past the deadline, as between
    requests, and answers the next one."""
    env = variables(windows[0], ";size")
    begun = (fcgi.begin(flags=fcgi.KEEP_CONNECTION) + fcgi.record(fcgi.STDIN)
             + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(env)) + fcgi.record(fcgi.PARAMS))
    with shared.connect() as connection:
        connection.sendall(begun)
        records, ended = fcgi.read_records(connection, 1, LIVE_SECONDS)
        problems = [fcgi.outline_problem([size_reply()], fcgi.outline(records), ended)]
        closed, data = fcgi.wait_closed(connection, REQUEST_DEADLINE + DEADLINE_SLACK)
        if closed or data:
            problems.append(f"{'closed' if closed else 'open'} at rest, with {data!r}")
        else:
            connection.sendall(fcgi.request_bytes(env, keep=True))
            records, ended = fcgi.read_records(connection, 1, LIVE_SECONDS)
            problems.append(fcgi.outline_problem([size_reply()], fcgi.outline(records), ended))
    fail_on(problems)


def test_kept_connection_of_1000_requests(shared, windows):
    """1,000 requests on one kept connection, sizes and spans in turn: each
    answered exactly, by the same process."""
    folder = windows[0]
    asked = [(variables(folder, ";size"), size_reply), (variables(folder, ";bytes=100-20011"),
                                                         lambda rid: span_reply(100, 20011, rid))]
    problems = []
    with shared.connect() as connection:
        connection.settimeout(LIVE_SECONDS)
        for number in range(1, 1001):
            env, expected = asked[number % 2]
            request_id = number % 65535 + 1
            connection.sendall(fcgi.request_bytes(env, request_id, keep=True))
            got = fcgi.outline_of(fcgi.read_reply(connection, request_id), request_id)
            if got != expected(request_id):
                problems.append(f"request {number}: {fcgi.shown([got])}")
                break
    fail_on(problems)


# Connections that stall: each what it sends, and the replies it gets
# before it stalls; it is closed the deadline after its last bytes, with
# nothing more sent, while the process waits for it alone, as one that
# holds a connection at a time does.
def stalled_rows():
    return [
        ("a new connection that never sends a byte", lambda folder: b"", 0),
        ("a connection that stops inside its parameters",
         lambda folder: fcgi.begin() + fcgi.record(fcgi.PARAMS, fcgi.name_value_pairs(variables(folder, ";size")))[:40],
         0),
        ("a kept request answered while its body comes, whose body then stops",
         lambda folder: fcgi.begin(flags=fcgi.KEEP_CONNECTION)
         + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(variables(folder, ";size"))) + fcgi.record(fcgi.PARAMS)
         + fcgi.record(fcgi.STDIN, b"a body that goes on"), 1),
    ]


@pytest.mark.parametrize("name, data, answers", [pytest.param(*row, id=row[0]) for row in stalled_rows()])
def test_stalled_connection_closed_after_the_deadline(shared, windows, name, data, answers):
    problems = []
    with shared.connect() as connection:
        sent = data(windows[0])
        if sent:
            connection.sendall(sent)
        if answers:
            records, ended = fcgi.read_records(connection, answers, LIVE_SECONDS)
            problems.append(fcgi.outline_problem([size_reply()], fcgi.outline(records), ended))
        last_byte = time.monotonic()
        closed, data = fcgi.wait_closed(connection, REQUEST_DEADLINE + DEADLINE_SLACK)
        after = time.monotonic() - last_byte
    if not closed:
        problems.append(f"still open {REQUEST_DEADLINE + DEADLINE_SLACK} s after its last bytes")
    elif after < REQUEST_DEADLINE - DEADLINE_EARLY:
        problems.append(f"closed {after:.1f} s after its last bytes, before the deadline of {REQUEST_DEADLINE} s")
    if data:
        problems.append(f"sent {data[:200]!r}")
    fail_on(problems)


# How a connection can end or stall while the responder sends: each a
# function that ends its connection one way, after which the shared
# fixture's next connection must be answered. The span is of a document
# larger than a pipe's buffer, so the responder is still writing when the
# reader goes.
def gone_before_its_first_byte(connection, folder):
    pass


def gone_right_after_its_request(connection, folder):
    connection.sendall(fcgi.request_bytes(variables(folder, f";bytes=0-{LARGE_SIZE - 1}", "large"), keep=True))


def gone_during_the_reply(connection, folder):
    gone_right_after_its_request(connection, folder)
    data = b""
    connection.settimeout(LIVE_SECONDS)
    while len(data) < 200000:
        data += connection.recv(1 << 16)
    return data


def stalled_until_the_write_deadline(connection, folder):
    """A reader who takes nothing after its first bytes: the reply is cut
    once a write has waited out the write deadline, without its end."""
    data = gone_during_the_reply(connection, folder)
    started = time.monotonic()
    time.sleep(REQUEST_DEADLINE + DEADLINE_EARLY)
    closed, rest = fcgi.wait_closed(connection, DEADLINE_SLACK)
    if not closed:
        return f"still open {time.monotonic() - started:.0f} s after the reader stopped"
    got = fcgi.outline(fcgi.parse_records(data + rest))
    expected = OCTETS + large_document()
    if len(got) != 1 or got[0][0] != "cut" or not expected.startswith(got[0][2]):
        return f"not a cut reply of the span's first bytes: {fcgi.shown(got)}"
    return None


LEAVES = [gone_before_its_first_byte, gone_right_after_its_request, gone_during_the_reply,
          stalled_until_the_write_deadline]


@pytest.mark.parametrize("leave", [pytest.param(f, id=f.__name__.replace("_", " ")) for f in LEAVES])
def test_a_reader_who_leaves_ends_only_its_connection(shared, windows, leave):
    """Whatever one connection did, the next is answered (the shared
    fixture asks it)."""
    problem = None
    try:
        with shared.connect() as connection:
            problem = leave(connection, windows[0])
            problem = problem if isinstance(problem, str) else None
    except (OSError, PipeClosed) as error:
        problem = repr(error)
    fail_on([problem])


def test_a_document_shortened_during_its_span(shared, windows):
    """The document loses its end while a large span of it is sent: the
    reply holds the bytes up to the new end and is whole, as a span past the
    end is (and as the Linux responder gives it)."""
    folder = windows[0]
    path = os.path.join(folder, "shortened")
    document = large_document()
    with open(path, "wb") as f:
        f.write(document)
    kept = (2 << 20) + 12345
    problems = []
    with shared.connect() as connection:
        connection.settimeout(LIVE_SECONDS)
        connection.sendall(fcgi.request_bytes(variables(folder, f";bytes=0-{LARGE_SIZE - 1}", "shortened"), keep=True))
        first = []
        # The first 1 MiB is read before the reply begins; the responder is
        # then at most a pipe's buffer and a record ahead of the reader.
        while sum(len(content) for _, _, content in first) < (1 << 20) + 65536:
            first.append(fcgi.read_record(connection))
        os.truncate(path, kept)
        records, ended = fcgi.read_records(connection, 1, LIVE_SECONDS)
    got = fcgi.outline(first + records)
    problems.append(fcgi.outline_problem([("end", 1, OCTETS + document[:kept], b"", 0, 0)], got, ended))
    fail_on(problems)


@pytest.mark.needs("storage")
def test_a_read_error_during_a_span_cuts_its_reply(shared, windows, request):
    """Storage fails under a large span after its first bytes have left:
    the reply stops there, and the connection ends without the request's
    end records, so the web server sees the reply cut, never whole."""
    folder = windows[0]
    failing = 3 << 20
    source = tempfile.mkdtemp(prefix="folia-pipe-storage-")
    name = storage.failing_name(failing, "large")
    with open(os.path.join(source, name), "wb") as f:
        f.write(large_document())
    problems = []
    try:
        with storage.TestStorage(options.storage(request.config), source) as mounted:
            with shared.connect() as connection:
                env = variables(mounted.path, f";bytes=0-{LARGE_SIZE - 1}", name)
                connection.sendall(fcgi.request_bytes(env, keep=True))
                records, ended = fcgi.read_records(connection, 1, LIVE_SECONDS)
            got = fcgi.outline(records)
            expected = OCTETS + large_document()[:failing]
            if not ended or len(got) != 1 or got[0] != ("cut", 1, expected, b""):
                problems.append(f"not the span's first {failing} bytes cut short: {fcgi.shown(got)}"
                                f"{'' if ended else ', the connection still open'}")
    finally:
        shutil.rmtree(source, ignore_errors=True)
    fail_on(problems)


def test_mutex_held_around_the_accept(windows):
    """The mutex of _FCGI_MUTEX_ is held while the process waits for a
    connection, and given back once it has one."""
    folder, start = windows
    host = start()
    if not host.has_mutex:
        host.close()
        pytest.skip(f"the {host.pipe} pipe comes without a mutex")
    problems = []
    try:
        deadline = time.monotonic() + LIVE_SECONDS
        while host.command("M") != "held" and time.monotonic() < deadline:
            time.sleep(0.05)
        if host.command("M") != "held":
            problems.append("the mutex is free while the process waits for a connection")
        with host.connect() as connection:
            connection.settimeout(LIVE_SECONDS)
            connection.sendall(fcgi.request_bytes(variables(folder, ";size"), keep=True))
            got = fcgi.outline_of(fcgi.read_reply(connection))
            if got != size_reply():
                problems.append(f"the request: {fcgi.shown([got])}")
            if host.command("M") != "free":
                problems.append("the mutex is still held once the process has a connection")
        problems.append(answered(host, folder, "a request on the next connection: "))
    finally:
        if host.has_shutdown_event:
            host.signal_shutdown()
            host.exit_code(LIVE_SECONDS)
        host.close()
    fail_on(problems)


# The states the shutdown event may find a process in that wait for nothing
# of a request's: each a function that brings a new process's connection
# there and returns it (None for no connection).
def idle(host, folder):
    return None


def resting_between_kept_requests(host, folder):
    connection = host.connect(LIVE_SECONDS)
    connection.sendall(fcgi.request_bytes(variables(folder, ";size"), keep=True))
    fcgi.read_reply(connection)
    return connection


def in_a_body_after_its_reply(host, folder):
    connection = host.connect(LIVE_SECONDS)
    connection.sendall(fcgi.begin(flags=fcgi.KEEP_CONNECTION)
                       + fcgi.records(fcgi.PARAMS, fcgi.name_value_pairs(variables(folder, ";size")))
                       + fcgi.record(fcgi.PARAMS) + fcgi.record(fcgi.STDIN, b"a body that goes on"))
    fcgi.read_reply(connection)
    return connection


def on_a_connection_that_never_sends(host, folder):
    connection = host.connect(LIVE_SECONDS)
    time.sleep(0.5)
    return connection


@pytest.mark.parametrize("state", [pytest.param(f, id=f.__name__.replace("_", " ")) for f in
                                   [idle, resting_between_kept_requests, in_a_body_after_its_reply,
                                    on_a_connection_that_never_sends]])
def test_shutdown_ends_a_process_that_waits(windows, state):
    """The shutdown event ends the process with exit code 0 within a
    second, whatever its connection may still send."""
    folder, start = windows
    host = start()
    needs_shutdown_event(host)
    connection = None
    try:
        problems = [answered(host, folder, "the first request: ")]
        connection = state(host, folder)
        started = time.monotonic()
        host.signal_shutdown()
        code = host.exit_code(LIVE_SECONDS)
        after = time.monotonic() - started
        if code != 0:
            problems.append(f"exit code {code} {after:.1f} s after the shutdown event, not 0")
        elif after > SHUTDOWN_SECONDS:
            problems.append(f"ended {after:.1f} s after the shutdown event, not within {SHUTDOWN_SECONDS} s")
    except (OSError, PipeClosed, fcgi.ConnectionEnded) as error:
        problems.append(repr(error))
    finally:
        if connection is not None:
            connection.open = False
        host.close()
    fail_on(problems)


def test_shutdown_in_the_middle_of_a_request(windows):
    """The shutdown event while a request's parameters are coming: the
    request is answered whole, then the process ends with exit code 0."""
    folder, start = windows
    host = start()
    needs_shutdown_event(host)
    problems = []
    try:
        data = fcgi.request_bytes(variables(folder, ";bytes=0-20011"), keep=True)
        with host.connect() as connection:
            connection.settimeout(LIVE_SECONDS)
            connection.sendall(data[:30])
            time.sleep(0.5)
            host.signal_shutdown()
            time.sleep(0.5)
            if not host.alive():
                problems.append("ended before the request in progress was answered")
            connection.sendall(data[30:])
            records, ended = fcgi.read_records(connection, 1, LIVE_SECONDS)
            problems.append(fcgi.outline_problem([span_reply(0, 20011)], fcgi.outline(records)))
        code = host.exit_code(LIVE_SECONDS)
        if code != 0:
            problems.append(f"exit code {code} after the shutdown event, not 0")
    except (OSError, PipeClosed) as error:
        problems.append(repr(error))
    finally:
        host.close()
    fail_on(problems)
