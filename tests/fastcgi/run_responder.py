#!/usr/bin/env python3
"""The FastCGI responder as a web server meets it: broken record streams,
readers that go away, signals, and a long run of mixed requests.

Every reply is checked against the CGI program's reply to the same variables,
run in the same folder; after each fault the responder must be the same
process, serve the next request exactly, and hold the descriptors it held
before.

    run_responder.py --program folia.cgi [--wrapper CMD] [--endurance N]

With --endurance, N mixed requests instead of the faults: a third of them
failures of every kind, spans past the kept buffer's size among the rest,
and at the end the same descriptors and the resident memory within 1 MiB of
what it was after the first 10,000.
"""

import argparse
import os
import random
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

from harness import fastcgi_client as fcgi
from harness import samples

SCRIPT = "/cgi-bin/folia.cgi"
# The responder's address-space limit: room for every span the run asks for,
# none for the largest length allowed, which fails as an allocation.
ADDRESS_LIMIT = 1 << 30
BIG = 3 << 20  # a document past the kept span buffer's size
HUGE = 64 << 20  # a reply larger than any socket buffer
CONNECTION_REPORT = re.compile(rb"folia\.cgi: FastCGI connection: Error (32|104) \([^)\n]+\)\n")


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
    # This suite's own: a sparse reply larger than any socket buffer, on no disk.
    with open(os.path.join(folder, "huge"), "wb") as f:
        f.write(b"\x00" * 8 + b"WXRB")
        f.truncate(HUGE)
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


class Oracle:
    """The CGI program's reply to the same variables, in the responder's
    folder, under the responder's limit and argument list: what the
    responder must answer."""

    def __init__(self, program, folder, limit=None, wrapper=()):
        self.program = program
        self.folder = folder
        self.limit = limit
        self.wrapper = wrapper
        self.known = {}

    def __call__(self, env):
        key = tuple(sorted(env.items()))
        if key not in self.known:
            def set_limit():
                if self.limit is not None:
                    import resource
                    resource.setrlimit(resource.RLIMIT_AS, (self.limit, self.limit))

            run = subprocess.run([*self.wrapper, self.program], env=env, cwd=self.folder, stdin=subprocess.DEVNULL,
                                 capture_output=True, preexec_fn=set_limit, timeout=120)
            status = run.returncode - 256 if run.returncode > 127 else run.returncode
            self.known[key] = fcgi.Reply(run.stdout, run.stderr, status, fcgi.REQUEST_COMPLETE)
        return self.known[key]


def differences(expected, got):
    """What differs between two replies, shortly."""
    if got is None:
        return "no reply"
    found = []
    for field in ("stdout", "stderr", "app_status", "protocol_status"):
        want, have = getattr(expected, field), getattr(got, field)
        if want != have:
            if isinstance(want, bytes) and (len(want) > 200 or len(have) > 200):
                want, have = f"{len(want)} bytes", f"{len(have)} bytes, not the same"
            found.append(f"{field}: expected {want!r}, got {have!r}")
    return "; ".join(found)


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


def parse_records(data):
    """The records of a byte stream the responder sent, as (type, content)."""
    found = []
    while len(data) >= 8:
        length, padding = int.from_bytes(data[4:6], "big"), data[6]
        found.append((data[1], data[8:8 + length]))
        data = data[8 + length + padding:]
    return found


def ending_problems(responder, signal_name):
    """What is wrong with how a signalled responder ends: it must exit with
    status 0 within 10 s, reporting nothing. Removes the responder."""
    problems = []
    try:
        status = responder.process.wait(timeout=10)
        if status != 0:
            problems.append(f"exit status {status}, not 0")
    except subprocess.TimeoutExpired:
        problems.append(f"still running 10 s after {signal_name}")
    responder.stop()
    if responder.standard_error():
        problems.append(f"standard error: {responder.standard_error()!r}")
    responder.remove()
    return problems


class Suite:
    def __init__(self, program, folder, wrapper):
        self.folder = folder
        self.wrapper = wrapper
        self.oracle = Oracle(program, folder, wrapper=wrapper)
        self.responder = fcgi.Responder(program, folder, wrapper=wrapper)
        self.probe = variables(folder, ";bytes=8000-8999")
        self.failed = 0
        self.answered(self.probe)  # the responder's first request
        self.descriptors = self.responder.descriptors()
        self.reported = b""

    def check(self, name, problems):
        problems = [p for p in problems if p]
        # After each case: the same process, serving the next request
        # exactly, with the descriptors it had, and nothing on its standard
        # error that the case did not ask for.
        if not self.responder.alive():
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
        problems = [p for p in problems if p]
        print(f"{'ok  ' if not problems else 'FAIL'} {name}")
        for problem in problems:
            print(f"       {problem}")
        self.failed += bool(problems)
        if not self.responder.alive():
            raise SystemExit("the responder has ended: the cases after this one cannot run")

    def answered(self, env, prefix="", sock=None, request_id=1):
        """A problem text unless `env` is answered as the CGI program
        answers it."""
        return self.answered_by(self.responder, env, prefix, sock, request_id)

    def answered_by(self, responder, env, prefix="", sock=None, request_id=1):
        try:
            got = responder.ask(env, sock=sock, keep=sock is not None, request_id=request_id)
        except (OSError, fcgi.ConnectionEnded, ValueError) as error:
            return f"{prefix}{error!r}"
        problem = differences(self.oracle(env), got)
        return prefix + problem if problem else None

    def stream_faults(self):
        """Record streams that no sound client sends, each the whole of one
        connection: the connection ends, nothing else does."""
        base = variables(self.folder, ";bytes=0-99")
        pairs = fcgi.name_value_pairs(base)
        rows = [
            ("bytes that are not records", b"GET /cgi-bin/folia.cgi/docs/guide HTTP/1.1\r\n\r\n"),
            ("a record of version 2", fcgi.record(fcgi.BEGIN_REQUEST, b"\0\1\0\0\0\0\0\0", version=2)),
            ("a header cut short", fcgi.begin()[:5]),
            ("a begin record cut short", fcgi.begin()[:12]),
            ("parameters cut short", fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs)[:40]),
            ("parameters without their end", fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs)),
            ("parameters before any begin record", fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.PARAMS)),
            # 0x7fffffff twice: the sum of the two lengths overflows an int.
            ("name and value lengths whose sum overflows",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\xff\xff\xff\xff\xff\xff\xff\xffabc") + fcgi.record(fcgi.PARAMS)),
            ("a name length of 2^31 - 1",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\xff\xff\xff\xff\xff\xff\xff\xfe" + b"A" * 64)),
            # Each below 2^31 - 1, together past 2^31: a negative int size.
            *[(f"name and value lengths of {name} and {value}",
               fcgi.begin() + fcgi.record(fcgi.PARAMS, fcgi.length_prefix(name) + fcgi.length_prefix(value) + b"A" * 64))
              for name, value in [(2**31 - 2, 2**31 - 2), (2**30, 2**30), (2**31 - 2, 1)]],
            ("a name longer than the parameters",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\x7f\x7fabc") + fcgi.record(fcgi.PARAMS)),
            ("a role the protocol does not have", fcgi.request_bytes(base, role=9)),
            ("a connection closed right after its begin record", fcgi.begin()),
            ("an abort record before the parameters end",
             fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.ABORT_REQUEST)),
            ("an abort record after the request", fcgi.request_bytes(base) + fcgi.record(fcgi.ABORT_REQUEST)),
            ("a second begin record inside a request",
             fcgi.begin() + fcgi.begin(request_id=2) + fcgi.record(fcgi.PARAMS, pairs)),
            ("a management record of unknown type", fcgi.record(99, b"", request_id=0)),
            ("a request for the responder's values",
             fcgi.record(fcgi.GET_VALUES, fcgi.name_value_pairs({"FCGI_MAX_CONNS": "", "FCGI_MPXS_CONNS": ""}),
                         request_id=0)),
        ]
        for name, data in rows:
            try:
                send_raw(self.responder, data)
                problem = None
            except OSError as error:
                problem = f"sending: {error!r}"
            self.check(f"stream fault: {name}", [problem])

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
            expected = [(fcgi.END_REQUEST, b"\0\0\0\0" + bytes([fcgi.UNKNOWN_ROLE]) + b"\0\0\0")]
            got = parse_records(reply)
            self.check(f"a request of role {name} is refused as of an unknown role, without output",
                       [None if got == expected else f"expected {expected}, got {got}"])

    def reader_gone(self):
        """The web server closes the connection in the middle of a reply too
        large for the socket's buffers: one line on the responder's standard
        error, and the next request is served."""
        sock = self.responder.connect()
        sock.sendall(fcgi.request_bytes(variables(self.folder, f";bytes=0-{HUGE - 1}", "huge")))
        fcgi.read_exactly(sock, 1 << 16)
        sock.close()
        problems = [self.answered(self.probe, "the request after: ")]
        log = self.responder.standard_error()[len(self.reported):]
        if not CONNECTION_REPORT.fullmatch(log):
            problems.append(f"expected one report of the lost connection, got {log!r}")
        self.reported += log
        self.check("a reader gone during a reply", problems)

    def signals(self):
        os.kill(self.responder.process.pid, signal.SIGPIPE)
        self.check("SIGPIPE does not end the responder", [])

        # SIGUSR1, libfcgi's request for a graceful end (multiwatch's signal),
        # ends an idle responder as SIGTERM does.
        responder = fcgi.Responder(self.responder.program, self.folder, wrapper=self.wrapper)
        problems = [self.answered_by(responder, self.probe)]
        responder.process.send_signal(signal.SIGUSR1)
        problems += ending_problems(responder, "SIGUSR1")
        self.check("SIGUSR1 ends an idle responder", problems)

        # SIGTERM while the library reads a connection's parameters, inside
        # its accept: when that connection breaks off, the process ends
        # instead of waiting for another.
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
        body = b"".join(content for kind, content in parse_records(first + rest) if kind == fcgi.STDOUT)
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
        print(f"{'ok  ' if not problems else 'FAIL'} SIGTERM during a reply ends the process after it")
        for problem in problems:
            print(f"       {problem}")
        self.failed += bool(problems)


def endurance(program, folder, wrapper, count, seed):
    """`count` mixed requests to one responder, every reply checked."""
    oracle = Oracle(program, folder, ADDRESS_LIMIT, wrapper)
    responder = fcgi.Responder(program, folder, ADDRESS_LIMIT, wrapper)
    v = lambda *a, **k: variables(folder, *a, **k)  # noqa: E731
    answers = [
        ("link document", v()),
        ("size", v(";size")),
        ("span of 1 byte", v(";bytes=5-5")),
        ("span of 8192 bytes", v(";bytes=0-8191")),
        ("whole guide", v(";bytes=0-20011")),
        ("span of 1 MiB, kept", v(";bytes=0-1048575", "big")),
        ("span of 3 MiB, released", v(f";bytes=0-{BIG - 1}", "big")),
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
        ("memory allocation failed", v(";bytes=0-2147483646", "big")),
        ("usage", v(PATH_TRANSLATED="")),
        *[(f"unset {name}", v(**{name: None}))
          for name in ["PATH_TRANSLATED", "PATH_INFO", "SERVER_NAME", "SERVER_PORT", "SCRIPT_NAME"]],
    ]
    kinds = [(name, env, fcgi.request_bytes(env, keep=True), oracle(env)) for name, env in answers + failures]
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
    parser.add_argument("--endurance", type=int, metavar="N", help="N mixed requests instead of the faults")
    parser.add_argument("--seed", type=int, default=11, help="the mixed requests' order (default 11)")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    wrapper = shlex.split(args.wrapper)

    with tempfile.TemporaryDirectory(prefix="folia-responder-docs-") as folder:
        make_fixtures(folder)
        if args.endurance:
            return endurance(program, folder, wrapper, args.endurance, args.seed)
        suite = Suite(program, folder, wrapper)
        try:
            suite.stream_faults()
            suite.requests_in_the_protocol()
            suite.reader_gone()
            suite.signals()
        finally:
            suite.responder.remove()
        print(f"{suite.failed} failed")
        return 1 if suite.failed else 0


if __name__ == "__main__":
    sys.exit(main())
