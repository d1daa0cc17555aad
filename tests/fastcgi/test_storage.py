"""The responder on storage slower than memory (harness/storage.py): reads
that wait go to the storage workers while the loop answers everything
else; many wait at once; a read that never returns holds its own request
alone; and every reply, the failures that storage gives included, is the
CGI program's reply to the same variables.

Needs: "storage" (test storage, FUSE). Each case starts a responder of its
own and checks how it ends.
"""

import contextlib
import http.client
import os
import shutil
import signal
import tempfile
import threading
import time

import pytest

from harness import fastcgi_client as fcgi
from harness import options, servers, storage
from harness.oracle import Oracle, differences
from responder_facts import FOLDER, LIVE_SECONDS, VALUES, ending_problems, variables

# The in-memory fixture folder of the suite (conftest.py) serves the requests
# in memory beside those on storage.
pytestmark = [pytest.mark.needs("storage"), pytest.mark.usefixtures("folder")]

LARGE_SIZE = 4 << 20
# A read of the slow storage waits this long: a span's answer takes two
# (its type tag, its bytes).
SLOW_READ_MS = 300
# Past the first piece of a large span (the kept buffer, 1 MiB) and into a
# later one.
FAILING_OFFSET = 3 << 20


def document(size, seed):
    """A Lamina document of `size` bytes whose bytes tell their offset."""
    body = bytes((seed + i * 7) % 251 for i in range(65536))
    data = (b"\0" * 8 + b"WXRB" + body * (size // len(body) + 1))[:size]
    return data


SOURCE_FILES = {
    "doc": document(LARGE_SIZE, 1),
    "other": document(100000, 2),
    storage.held_name("doc"): document(100000, 3),
    storage.failing_name(0, "doc"): document(100000, 4),
    storage.failing_name(20000, "doc"): document(100000, 5),
    storage.failing_name(FAILING_OFFSET, "large"): document(LARGE_SIZE, 6),
    "foreign": b"\0" * 8 + b"ABCD" + b"\0" * 100,
    "short": b"\0" * 10,
}


@pytest.fixture(scope="module")
def source():
    folder = tempfile.mkdtemp(prefix="folia-storage-source-")
    try:
        for name, data in SOURCE_FILES.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def quick(request, source):
    """The source on test storage without a delay: every read still goes
    to the storage workers (a FUSE file system cannot say what it holds)."""
    with storage.TestStorage(options.storage(request.config), source) as mounted:
        yield mounted


@pytest.fixture(scope="module")
def slow(request, source):
    with storage.TestStorage(options.storage(request.config), source, delay_ms=SLOW_READ_MS) as mounted:
        yield mounted


class Started:
    """A responder of the case's own, in the in-memory fixture folder, and
    the CGI program's replies for the same variables."""

    def __init__(self, program, wrapper, env=None):
        self.responder = fcgi.Responder(program, FOLDER, wrapper=wrapper, env=env)
        self.oracle = Oracle(program, FOLDER, wrapper=wrapper)
        # What it holds once set up: after its first request.
        self.responder.ask(variables(FOLDER, ";size"), timeout=LIVE_SECONDS)
        self.descriptors = self.responder.descriptors()

    def answered(self, env, sock=None, within=LIVE_SECONDS):
        """A problem text unless `env` is answered as the CGI program
        answers it."""
        try:
            got = self.responder.ask(env, sock=sock, keep=sock is not None, timeout=within)
        except (OSError, fcgi.ConnectionEnded, ValueError) as error:
            return f"{env['PATH_TRANSLATED']}: {error!r}"
        problem = differences(self.oracle(env), got)
        return f"{env['PATH_TRANSLATED']}: {problem}" if problem else None

    def threads(self):
        """The storage workers running: threads named folia-storage."""
        tasks = f"/proc/{self.responder.process.pid}/task"
        count = 0
        for task in os.listdir(tasks):
            with contextlib.suppress(OSError), open(os.path.join(tasks, task, "comm")) as f:
                count += f.read().strip() == "folia-storage"
        return count

    def end(self, log=b""):
        """SIGTERM: the process must hold the descriptors it held at its
        start once its connections have closed, and end with status 0,
        reporting nothing but `log`."""
        left = self.responder.descriptors()
        problems = [] if left == self.descriptors else [f"descriptors: {self.descriptors} at the start, {left} after"]
        self.responder.process.send_signal(signal.SIGTERM)
        return problems + ending_problems(self.responder, "SIGTERM", log)


def fail_on(problems):
    problems = [p for p in problems if p]
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


def in_threads(count, work):
    """`work(i)` for each i below `count` at once; their results in order."""
    results = [None] * count

    def run(i):
        results[i] = work(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def test_slow_reads_wait_together(program, wrapper, slow):
    """Sixteen spans on storage whose every read waits: one after another
    they would take 32 reads' time; together they take about two."""
    started = Started(program, wrapper)
    count = 16
    envs = [variables(slow.path, f";bytes={i * 10000}-{i * 10000 + 8191}", "doc") for i in range(count)]
    for env in envs:
        started.oracle(env)
    begun = time.monotonic()
    problems = in_threads(count, lambda i: started.answered(envs[i]))
    took = time.monotonic() - begun
    serial = 2 * count * SLOW_READ_MS / 1000
    if took > serial / 4:
        problems.append(f"{count} spans took {took:.1f} s together; one after another they take {serial:.1f} s")
    fail_on(problems + started.end())


def test_large_span_on_slow_storage(program, wrapper, slow):
    """A span of 4 MiB, its first piece and each later one read by the
    workers, on a kept connection that then asks for a span in memory."""
    started = Started(program, wrapper)
    problems = []
    with started.responder.connect(LIVE_SECONDS * 2) as sock:
        problems.append(started.answered(variables(slow.path, f";bytes=0-{LARGE_SIZE - 1}", "doc"), sock,
                                         within=LIVE_SECONDS * 2))
        problems.append(started.answered(variables(FOLDER, ";bytes=100-8291"), sock))
    fail_on(problems + started.end())


# Each row: what the case is, the document on the quick storage, the
# request suffix. Every reply is the CGI program's, read through the same
# storage; a span whose storage fails after its first bytes ends cut.
STORAGE_REPLIES = [
    ("a span", "doc", ";bytes=100-8291"),
    ("a span larger than the work buffer", "doc", ";bytes=5000-300000"),
    ("a span past the end", "other", ";bytes=99000-120000"),
    ("a span at a start of -1", "doc", ";bytes=-1-100"),
    ("the size", "doc", ";size"),
    ("the size of a missing file", "missing", ";size"),
    ("a missing file", "missing", ";bytes=0-99"),
    ("a folder", "", ";bytes=0-99"),
    ("a foreign type tag", "foreign", ";bytes=0-99"),
    ("a file shorter than its type tag", "short", ";bytes=0-99"),
    ("EIO in the type tag's read", storage.failing_name(0, "doc"), ";bytes=100-8291"),
    ("EIO in the span's first read", storage.failing_name(20000, "doc"), ";bytes=20000-28191"),
    ("EIO during the first read, after its first bytes", storage.failing_name(20000, "doc"), ";bytes=10000-60000"),
    ("the link document", "doc", ""),
]


@pytest.mark.parametrize("name, document_name, suffix", [pytest.param(*row, id=row[0]) for row in STORAGE_REPLIES])
def test_reply_from_storage(program, wrapper, quick, name, document_name, suffix):
    started = Started(program, wrapper)
    env = variables(quick.path, suffix, document_name)
    problems = [started.answered(env)]
    # Again on a kept connection, twice: a request answered again once its
    # call is made must leave the next one as it found it.
    with started.responder.connect(LIVE_SECONDS) as sock:
        problems += [started.answered(env, sock), started.answered(env, sock)]
    fail_on(problems + started.end())


def test_read_error_in_a_later_piece_cuts_the_reply(program, wrapper, quick):
    """Storage fails under a large span after its first piece has left:
    the reply stops at the failing offset, and the connection ends without
    the request's end records, reported once."""
    started = Started(program, wrapper)
    name = storage.failing_name(FAILING_OFFSET, "large")
    env = variables(quick.path, f";bytes=0-{LARGE_SIZE - 1}", name)
    with started.responder.connect(LIVE_SECONDS) as sock:
        sock.sendall(fcgi.request_bytes(env, keep=True))
        records, ended = fcgi.read_records(sock, 1, LIVE_SECONDS)
    got = fcgi.outline(records)
    header = b"Content-type: application/octet-stream\n\n"
    expected = header + SOURCE_FILES[name][:FAILING_OFFSET]
    problems = []
    if not ended or len(got) != 1 or got[0] != ("cut", 1, expected, b""):
        problems.append(f"not the span's first {FAILING_OFFSET} bytes cut short: {fcgi.shown(got)}")
    problems.append(started.answered(variables(FOLDER, ";bytes=100-8291")))
    fail_on(problems + started.end(b"folia.cgi: FastCGI span: read: Error 5 (Input/output error)\n"))


def test_document_changed_between_requests(program, wrapper, quick, source):
    """A document truncated, then removed, between two requests for it:
    each answer is the CGI program's for the storage as it is then."""
    name = "changing"
    path = os.path.join(source, name)
    with open(path, "wb") as f:
        f.write(document(100000, 7))
    started = Started(program, wrapper)
    env = variables(quick.path, ";bytes=40000-60000", name)
    problems = [started.answered(env)]
    try:
        with open(path, "r+b") as f:
            f.truncate(50000)
        problems.append(started.answered(env | {"SERVER_PORT": "8081"}))
    finally:
        os.unlink(path)
    problems.append(started.answered(env | {"SERVER_PORT": "8082"}))
    fail_on(problems + started.end())


def test_a_read_that_never_returns_holds_its_request_alone(program, wrapper, quick):
    """Reads that storage holds. While some workers are free,
    every other request (in memory, elsewhere on storage, a GET_VALUES) is
    still answered. Once more are held than there are workers, the rest wait
    in the queue: the process has no more threads than its setting allows,
    and requests in memory and GET_VALUES are still answered. Once storage
    answers, every held request gets its reply."""
    # A held request holds two workers: its type tag's read and its span's,
    # asked for together.
    workers = 4
    started = Started(program, wrapper, env={"FOLIA_STORAGE_THREADS": str(workers)})
    held_env = variables(quick.path, ";bytes=100-8291", storage.held_name("doc"))
    problems = []
    held_results = []

    def hold(count):
        def ask_held(at):
            try:
                held_results[at] = started.responder.ask(held_env, timeout=LIVE_SECONDS * 2)
            except (OSError, fcgi.ConnectionEnded) as error:
                held_results[at] = error

        threads = []
        for _ in range(count):
            held_results.append(None)
            threads.append(threading.Thread(target=ask_held, args=(len(held_results) - 1,)))
            threads[-1].start()
        time.sleep(0.5)
        return threads

    def values_answered():
        try:
            with started.responder.connect(1) as sock:
                sock.sendall(fcgi.record(fcgi.GET_VALUES, fcgi.name_value_pairs({"FCGI_MAX_CONNS": ""}),
                                         request_id=0))
                got = fcgi.outline([fcgi.read_record(sock)])
        except OSError as error:
            return f"GET_VALUES: {error!r}"
        return None if got == [("values", 0, (("FCGI_MAX_CONNS", VALUES["FCGI_MAX_CONNS"]),))] else \
            f"GET_VALUES answered {fcgi.shown(got)}"

    holders = hold(workers // 2 - 1)
    for _ in range(3):
        problems.append(started.answered(variables(FOLDER, ";bytes=100-8291"), within=1))
        problems.append(started.answered(variables(quick.path, ";bytes=100-8291", "other"), within=1))
        problems.append(values_answered())
        time.sleep(0.05)
    holders += hold(workers + 2)
    for _ in range(3):
        problems.append(started.answered(variables(FOLDER, ";bytes=100-8291"), within=1))
        problems.append(values_answered())
        time.sleep(0.05)
    threads = started.threads()
    if threads != workers:
        problems.append(f"{threads} storage workers with {len(holders)} requests held; all {workers} allowed, "
                        "and no more, should be at work")
    quick.release()
    for thread in holders:
        thread.join()
    wanted = started.oracle(held_env)
    for i, result in enumerate(held_results):
        if not isinstance(result, fcgi.Reply):
            problems.append(f"held request {i + 1}: {result!r}")
        elif differences(wanted, result):
            problems.append(f"held request {i + 1}: {differences(wanted, result)}")
    fail_on(problems + started.end())


def test_sigterm_with_a_read_held(program, wrapper, request, tmp_path):
    """SIGTERM while a read is held: the requests in hand elsewhere are
    still answered, the connection of the held one is closed, and the
    process ends within about a second."""
    own_source = tmp_path / "source"
    own_source.mkdir()
    (own_source / storage.held_name("doc")).write_bytes(SOURCE_FILES[storage.held_name("doc")])
    with storage.TestStorage(options.storage(request.config), str(own_source)) as mounted:
        started = Started(program, wrapper)
        held_env = variables(mounted.path, ";bytes=100-8291", storage.held_name("doc"))
        problems = []
        with started.responder.connect(LIVE_SECONDS) as held, started.responder.connect(LIVE_SECONDS) as other:
            held.sendall(fcgi.request_bytes(held_env))
            time.sleep(0.3)
            env = variables(FOLDER, ";bytes=100-8291")
            other.sendall(fcgi.request_bytes(env))
            started.responder.process.send_signal(signal.SIGTERM)
            begun = time.monotonic()
            try:
                got = fcgi.read_reply(other, 1)
                problem = differences(started.oracle(env), got)
                problems.append(f"the request in memory: {problem}" if problem else None)
            except (OSError, fcgi.ConnectionEnded) as error:
                problems.append(f"the request in memory: {error!r}")
            closed, got = fcgi.wait_closed(held, LIVE_SECONDS)
            if not closed or got:
                problems.append(f"the held request's connection: {'closed' if closed else 'open'}, sent {got!r}")
        try:
            status = started.responder.process.wait(timeout=LIVE_SECONDS)
            took = time.monotonic() - begun
            if took > 2:
                problems.append(f"ended {took:.1f} s after SIGTERM")
            if status != 0:
                problems.append(f"exit status {status}")
        except Exception as error:  # noqa: BLE001 - reported as the case's problem
            problems.append(f"still running: {error!r}")
        problems += ending_problems(started.responder, "SIGTERM")
    fail_on(problems)


@pytest.mark.needs("nginx", "spawn-fcgi", "multiwatch")
def test_a_held_read_under_nginx(program, request, tmp_path):
    """Under nginx with the shipped snippet, a reader whose span's read
    never returns: the responder closes its connection 30 s after its last
    progress, and nginx answers that reader 502 Bad Gateway; readers of
    other documents on the same storage are answered meanwhile."""
    own_source = tmp_path / "source"
    own_source.mkdir()
    held_name = storage.held_name("doc")
    (own_source / held_name).write_bytes(SOURCE_FILES[held_name])
    (own_source / "other").write_bytes(SOURCE_FILES["other"])
    os.chmod(own_source, 0o755)
    problems = []
    with storage.TestStorage(options.storage(request.config), str(own_source)) as mounted, \
            servers.start("nginx", mounted.path, program, mode="fastcgi", responders=1) as server:
        held = {}

        def ask_held():
            begun = time.monotonic()
            connection = http.client.HTTPConnection(servers.HOST, server.port, timeout=120)
            try:
                connection.request("GET", f"/cgi-bin/folia.cgi/{held_name};bytes=100-8291")
                response = connection.getresponse()
                held["status"] = response.status
                response.read()
            except OSError as error:
                held["status"] = repr(error)
            finally:
                connection.close()
            held["took"] = time.monotonic() - begun

        holder = threading.Thread(target=ask_held)
        holder.start()
        time.sleep(1)
        for _ in range(5):
            reply = server.get("/cgi-bin/folia.cgi/other;bytes=1000-1999")
            if reply.status != 200 or reply.body != SOURCE_FILES["other"][1000:2000]:
                problems.append(f"the other document: {reply.status}, {len(reply.body)} bytes")
        holder.join()
        if held.get("status") != 502:
            problems.append(f"the held reader got {held.get('status')!r}, not 502")
        if not 29 <= held.get("took", 0) <= 45:
            problems.append(f"the held reader's answer came after {held.get('took', 0):.1f} s, not about 30 s")
    fail_on(problems)
