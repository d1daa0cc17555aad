#!/usr/bin/env python3
"""Slow span readers beside quick ones on shared, multiplexed connections:
HAProxy from the shipped file with multiplexing turned on (`option
mpxs-conns`, `option max-reqs 8`, `option get-values`, and the file's own
`http-reuse always`), 20 readers of a 64 MiB span each taking 128 KiB a
second, and a probe (a span of 100 bytes) every second for 60 s. Every
probe must be answered with its bytes within 1 s, and every span must
come whole: once the 60 s are over each reader takes the rest at once and
checks it against the document.

    PYTHONPATH=tests:bench python3 bench/haproxy_mpxs.py --program build/folia.cgi
        [--readers 20] [--seconds 60] [--responders 2] [--shipped]

--shipped runs the file as shipped (no multiplexing), for comparison.
Not part of the test suite: a run takes about 80 s.
"""

import argparse
import hashlib
import http.client
import os
import sys
import tempfile
import threading
import time

import throughput
from harness import servers
from workload import MIB

HUGE = 64 * MIB
RATE = 128 * 1024  # bytes a second, a reader
STEP = 16 * 1024
PROBE_WITHIN = 1.0
MULTIPLEXED = "    option mpxs-conns\n    option get-values\n    option max-reqs 8\n"


def reader(server, url, expected, seconds, outcome):
    """One slow reader: RATE bytes a second for `seconds`, then the rest at
    once; its outcome is None when the span came whole, else the problem."""
    try:
        connection = http.client.HTTPConnection(servers.HOST, server.port, timeout=60)
        connection.request("GET", url)
        reply = connection.getresponse()
        if reply.status != 200:
            outcome.append(f"status {reply.status}")
            return
        digest = hashlib.sha256()
        got = 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            piece = reply.read(STEP)
            if not piece:
                break
            digest.update(piece)
            got += len(piece)
            time.sleep(STEP / RATE)
        slow = got
        while True:
            piece = reply.read(MIB)
            if not piece:
                break
            digest.update(piece)
            got += len(piece)
        connection.close()
        if got != HUGE or digest.hexdigest() != expected:
            outcome.append(f"{got:,} bytes of {HUGE:,} ({slow:,} in the slow part)"
                           + (", not the document's" if got == HUGE else ""))
        else:
            outcome.append(None)
    except (OSError, http.client.HTTPException) as error:
        outcome.append(repr(error))


def probe(server, url, body):
    """Seconds to a whole, right answer; None for another answer."""
    started = time.monotonic()
    try:
        connection = http.client.HTTPConnection(servers.HOST, server.port, timeout=30)
        connection.request("GET", url)
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
    except (OSError, http.client.HTTPException):
        return None, "no answer"
    if reply.status != 200 or data != body:
        return None, f"status {reply.status}, {len(data)} bytes"
    return time.monotonic() - started, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--readers", type=int, default=20)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--responders", type=int, default=servers.SPAWNED_RESPONDERS)
    parser.add_argument("--shipped", action="store_true")
    options = parser.parse_args()
    snippet = None
    if not options.shipped:
        snippet = throughput.changed_snippet("haproxy", "fastcgi", "    no option mpxs-conns\n", MULTIPLEXED)
    with tempfile.TemporaryDirectory(prefix="folia-mpxs-") as docroot:
        os.chmod(docroot, 0o755)
        document = os.urandom(HUGE)
        document = document[:8] + b"WXRB" + document[12:]
        with open(os.path.join(docroot, "huge"), "wb") as f:
            f.write(document)
        os.chmod(os.path.join(docroot, "huge"), 0o644)
        expected = hashlib.sha256(document).hexdigest()
        small = document[1000:1100]
        script = servers.SCRIPT_NAME
        with servers.start("haproxy", docroot, os.path.abspath(options.program), mode="fastcgi",
                           responders=options.responders, snippet=snippet) as server:
            outcomes = []
            threads = [threading.Thread(target=reader, args=(server, f"{script}/huge;bytes=0-{HUGE - 1}", expected,
                                                             options.seconds, outcomes))
                       for _ in range(options.readers)]
            for thread in threads:
                thread.start()
            time.sleep(1)
            times = []
            problems = []
            end = time.monotonic() + options.seconds - 1
            while time.monotonic() < end:
                took, problem = probe(server, f"{script}/huge;bytes=1000-1099", small)
                if problem:
                    problems.append(problem)
                else:
                    times.append(took)
                time.sleep(max(0.0, 1 - (took or 0)))
            for thread in threads:
                thread.join()
    whole = sum(1 for outcome in outcomes if outcome is None)
    print(f"HAProxy {'as shipped' if options.shipped else 'multiplexing'}, {options.responders} responders: "
          f"{options.readers} readers of 64 MiB at 128 KiB/s for {options.seconds} s")
    print(f"probes: {len(times)} of {len(times) + len(problems)} answered, the slowest in "
          f"{max(times, default=float('inf')) * 1000:.0f} ms; {len(problems)} failed {problems[:3]}")
    print(f"spans: {whole} of {options.readers} whole; {[o for o in outcomes if o][:3]}")
    print("each probe, ms: " + " ".join(f"{took * 1000:.0f}" for took in times))
    failed = problems or whole != options.readers or max(times, default=float("inf")) > PROBE_WITHIN
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
