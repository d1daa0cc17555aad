#!/usr/bin/env python3
"""Many clients at once through each web server's shipped FastCGI lines:
wrk with 1,000 connections asks for the 8 KiB span for 30 s, and every reply
must be a 200. Prints, per server and responder count, the requests, the
replies other than 200, wrk's socket errors and the slowest reply.

    PYTHONPATH=tests:bench python3 bench/many_clients.py --program build/folia.cgi
        [--servers apache,haproxy,...] [--responders 2,4] [--connections 1000]
        [--threads 4] [--seconds 30]

Not part of the test suite: a run takes about 40 s a row. The servers come
from the tests' harness (tests/harness/servers.py), as the try-out starts
them, with `--responders` responders on their socket (lighttpd: max-procs).
Exit status 1 when any row had a reply other than 200, a FastCGI line in
the server's logs, or socket errors well beyond those of the server's own
Range handling of the same span under the same load.
"""

import argparse
import contextlib
import os
import re
import subprocess
import sys
import tempfile

from harness import servers
from workload import DOCUMENT, DOCUMENT_SIZE, SPAN, SPAN_LENGTH, make_document

FASTCGI_SERVERS = ("apache", "haproxy", "caddy", "h2o", "nginx", "lighttpd")


def parse_wrk(out):
    """Requests, replies other than 2xx/3xx, socket errors and the slowest
    reply (as wrk prints it) from wrk's output."""
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    found = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    other = int(found.group(1)) if found else 0
    found = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = dict(zip(("connect", "read", "write", "timeout"), map(int, found.groups()))) if found else {}
    found = re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out)
    return requests, other, errors, found.group(1) if found else "?"


def run_wrk(url, options, headers=()):
    command = ["wrk", "-t", str(options.threads), "-c", str(options.connections), "-d", f"{options.seconds}s",
               "--timeout", "30s", "--latency"]
    for header in headers:
        command += ["-H", header]
    result = subprocess.run(command + [url], capture_output=True, text=True, timeout=options.seconds + 120)
    if result.returncode != 0:
        sys.exit(f"bench: wrk failed for {url}:\n{result.stdout}{result.stderr}")
    return parse_wrk(result.stdout)


# What a server logs when wrk, at its end, closes connections whose replies
# are still coming: the client's side, not the responders'.
CLIENT_SIDE = re.compile(r"while sending to client|client \S+ closed keepalive connection"
                         r"|aborting with incomplete response.*write tcp")


def gateway_complaints(server):
    """Lines of the server's logs that speak of its FastCGI peers: a
    request that failed between it and a responder leaves one."""
    found = []
    for name in server.logs:
        path = os.path.join(server.folder, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                found += [f"{name}: {line.strip()[:300]}" for line in f
                          if re.search(r"(?i)fastcgi|fcgi|proxy|upstream|SH--|reset", line)
                          and not CLIENT_SIDE.search(line)]
    return found


def measure(name, responders, program, docroot, options):
    """One row: wrk through server `name` with `responders` responders, and
    the same span from the server's own Range handling where it serves
    files: socket errors there too are the server's own closes (Apache
    closes a kept connection after its 100th request)."""
    with servers.start(name, docroot, program, mode="fastcgi", responders=responders) as server:
        url = f"{server.base_url}{servers.SCRIPT_NAME}/{DOCUMENT}{SPAN}"
        # Warm-up: the server's workers and the responders' connections.
        subprocess.run(["wrk", "-t", "2", "-c", "50", "-d", "2s", url], capture_output=True, check=True)
        row = run_wrk(url, options)
        own = None
        if name != "haproxy":
            own = run_wrk(f"{server.base_url}/{DOCUMENT}", options, [f"Range: bytes=0-{SPAN_LENGTH - 1}"])
        return row, own, gateway_complaints(server)


def shown_errors(errors):
    return ", ".join(f"{kind} {count:,}" for kind, count in errors.items() if count) or "none"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--servers", default=",".join(FASTCGI_SERVERS))
    parser.add_argument("--responders", default="2,4")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=30)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    failed = False
    with tempfile.TemporaryDirectory(prefix="folia-many-clients-") as docroot:
        os.chmod(docroot, 0o755)
        path = os.path.join(docroot, DOCUMENT)
        make_document(path, DOCUMENT_SIZE)
        os.chmod(path, 0o644)
        print(f"wrk -t{options.threads} -c{options.connections} for {options.seconds} s on {SPAN}")
        print("| server | responders | requests | other than 200 | socket errors | slowest | FastCGI lines in its "
              "logs | its own Range handling: requests, other than 200, socket errors |")
        print("|---|---|---|---|---|---|---|---|")
        for name in options.servers.split(","):
            for responders in map(int, options.responders.split(",")):
                (requests, other, errors, slowest), own, complaints = measure(name, responders, program, docroot,
                                                                             options)
                own_shown = "(serves no files)"
                if own:
                    own_shown = f"{own[0]:,}, {own[1]:,}, {shown_errors(own[2])}"
                print(f"| {name} | {responders} | {requests:,} | {other:,} | {shown_errors(errors)} | {slowest} | "
                      f"{len(complaints)} | {own_shown} |", flush=True)
                for line in complaints[:3]:
                    print(f"    {line}", file=sys.stderr)
                # Socket errors the server makes as often on its own
                # files are not the program's.
                own_errors = sum(own[2].values()) if own else 0
                failed = failed or other > 0 or len(complaints) > 0 or sum(errors.values()) > 2 * own_errors + 10
    return 1 if failed else 0


if __name__ == "__main__":
    with contextlib.suppress(KeyboardInterrupt):
        sys.exit(main())
