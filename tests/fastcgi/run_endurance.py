#!/usr/bin/env python3
"""A long run of mixed requests to one FastCGI responder: a third of them
failures of every kind, spans past the kept buffer's size among the rest,
runs of requests on one kept connection and runs each on a connection of
its own. Every reply is checked against the CGI program's reply to the same
variables, run in the same folder; at the end the responder must hold the
same descriptors, its resident memory within 1 MiB of what it was after the
first 10,000, and exit 0 on SIGTERM with nothing on its standard error.

    run_endurance.py --program folia.cgi [--wrapper CMD] [--count N] [--seed S]

One timed scenario, not a table: it stays a script of its own beside the
responder suite's cases (test_responder.py).
"""

import argparse
import os
import random
import shlex
import sys
import tempfile
import time

from harness import fastcgi_client as fcgi
from harness.oracle import Oracle, differences
from harness.processes import status_field
from harness.scenario import Findings
from responder_facts import ADDRESS_LIMIT, BIG, make_fixtures, variables


# What a storage worker may keep resident, in KiB, by the README's bound:
# its stack (256 KiB) and the largest read it makes (1 MiB), which its
# thread's malloc arena keeps once freed. Workers start, and make their
# reads, as calls would wait: the first open of a name, and every read once
# the documents leave the page cache (under load, say), at any time of the
# run. So their growth is allowed for every worker running at the end: it
# is bounded by the workers, not by the requests.
WORKER_KIB = 256 + 1024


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
    findings = Findings("endurance")
    kinds_faults = [f"the CGI program's reply to {name} has status {expected.app_status}"
                    for name, env, _, expected in kinds if (expected.app_status == 0) != ((name, env) in answers)]
    if findings.check(f"the CGI program answers the {len(answers)} answers and fails the {len(failures)} failures",
                      kinds_faults):
        return findings.finish()
    rng = random.Random(seed)
    sequence = [rng.randrange(len(answers)) if rng.random() < 2 / 3 else len(answers) + rng.randrange(len(failures))
                for _ in range(100_000)]

    started = time.monotonic()
    sock = None
    snapshot = None
    wrong = []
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
            wrong.append(f"request {number} ({name}): {error!r}")
        finally:
            if own:
                conn.close()
        problem = differences(expected, got)
        if problem:
            wrong.append(f"request {number} ({name}): {problem}")
            break
        if number == 10_000 or number == count:
            if sock is not None:
                sock.close()
                sock = None
            state = (responder.descriptors(), responder.resident_kib(), workers(responder))
            print(f"after {number:,} requests ({time.monotonic() - started:.0f} s): "
                  f"{len(state[0])} descriptors, {state[1]:,} KiB resident, {state[2]} storage workers", flush=True)
            if snapshot is None:
                snapshot = state
        elif number % 100_000 == 0:
            print(f"{number:,} requests ({time.monotonic() - started:.0f} s)", flush=True)
    if sock is not None:
        sock.close()

    failing = sum(1 for i in range(1, count + 1) if sequence[i % len(sequence)] >= len(answers))
    findings.check(f"{count:,} mixed requests, {failing:,} of them failures, answered as the CGI program answers",
                   wrong)
    if not wrong and snapshot is not None and count > 10_000:
        held = []
        descriptors, resident = responder.descriptors(), responder.resident_kib()
        if descriptors != snapshot[0]:
            held.append(f"descriptors after 10,000 requests {snapshot[0]}, at the end {descriptors}")
        running = workers(responder)
        if abs(resident - snapshot[1]) > 1024 + running * WORKER_KIB:
            held.append(f"resident memory {snapshot[1]:,} KiB after 10,000 requests, {resident:,} KiB at the end, "
                        f"with {running} storage workers running ({WORKER_KIB:,} KiB each allowed)")
        findings.check("the descriptors and the resident memory after 10,000 requests hold to the end", held)
    log = responder.standard_error()
    exit_status = responder.stop()
    ended = [f"exit status {exit_status} after SIGTERM"] if exit_status != 0 else []
    if log:
        ended.append(f"standard error: {log[:500]!r}")
    findings.check("the responder ends with status 0 on SIGTERM, having written nothing on standard error", ended)
    responder.remove()
    return findings.finish()


def workers(responder):
    """The responder's storage workers: its threads but the loop's."""
    return int(status_field(responder.process.pid, "Threads")) - 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--wrapper", default="", help="a command the program runs under, as one string")
    parser.add_argument("--count", type=int, default=1_000_000, help="the requests (default 1,000,000)")
    parser.add_argument("--seed", type=int, default=11, help="the mixed requests' order (default 11)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="folia-responder-docs-") as folder:
        make_fixtures(folder)
        return endurance(os.path.abspath(args.program), folder, shlex.split(args.wrapper), args.count, args.seed)


if __name__ == "__main__":
    sys.exit(main())
