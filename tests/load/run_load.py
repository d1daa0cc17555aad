#!/usr/bin/env python3
"""Puts folia.cgi under load behind a real web server and checks every reply.

    run_load.py --server lighttpd|apache|nginx --program build/folia.cgi
                [--requests 20000] [--clients 32] [--seconds 300] [--seed N]

The server (tests/harness/servers.py) serves a document folder made here:
the sample documents and a 3 MiB document of random bytes. A seeded mix of
link documents, sizes, spans at random offsets with lengths up to 1 MiB and
bad requests is sent from concurrent clients, one connection per request.
Every reply is checked whole: span bodies by digest against the file's slice,
every failure as status 599 with its message. The run fails when any reply is
wrong or missing, when the server's access log lacks a request, when a
folia.cgi process outlives the run or the server outlives its stop, or when
the server no longer answers afterwards. It prints requests per second and
the count of each outcome.

A missing server is a skip (exit 77), except under CI=true.
"""

import collections
import hashlib
import os
import random
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time

from harness import samples, servers
from harness.processes import connections, holds_connection, open_descriptors, session_members, stat_fields
from harness.texts import USAGE, error

MiB = 1 << 20
BIG = "docs/big"
BIG_SIZE = 3 * MiB + 4321
MAX_SPAN = MiB
WORK_BUFFER = 8192
SETTLE_SECONDS = 10


def make_documents(folder, seed):
    """The samples and the big document; returns relative path -> bytes."""
    documents = samples.make_samples(folder)
    body = random.Random(seed).randbytes(BIG_SIZE - 12)
    documents[BIG] = b"LAM\x00\x00\x00\x00\x02ZQN2" + body
    with open(os.path.join(folder, BIG), "wb") as f:
        f.write(documents[BIG])
    os.chmod(os.path.join(folder, BIG), 0o644)
    return documents


class Plan:
    """One request: its target and what must come back."""

    __slots__ = ("target", "kind", "status", "type", "body", "slice", "message", "link_path")

    def __init__(self, target, kind, status=200, type=None, body=None, slice=None, message=None,
                 link_path=None):
        self.target, self.kind, self.status, self.type = target, kind, status, type
        self.body, self.slice, self.message = body, slice, message
        self.link_path = link_path  # the link document's URL holds the port, known only once running


def span_length(rng):
    """Lengths up to 1 MiB, spread over every order of size, with the work
    buffer's edge and the largest span drawn on purpose."""
    pick = rng.random()
    if pick < 0.05:
        return rng.choice((WORK_BUFFER, WORK_BUFFER + 1, MAX_SPAN))
    return max(1, int(2 ** rng.uniform(0, 20)))


def plan_requests(count, documents, seed):
    rng = random.Random(seed)
    spannable = [BIG] * 6 + ["docs/guide", "docs/notes", "docs/link"]
    script = servers.SCRIPT_NAME

    def failure(target, message):
        return Plan(target, "failure: " + message.split(":")[0], 599, "text/plain",
                    f"folia.cgi: {message}\n".encode(), message=message)

    bad = [
        lambda: failure(f"{script}/docs/missing-{rng.randrange(100)};bytes=0-99", error("open", "ENOENT")),
        lambda: failure(f"{script}/docs/missing-{rng.randrange(100)};size", error("stat", "ENOENT")),
        lambda: failure(f"{script}/docs/readme.txt;bytes=0-{rng.randrange(1, 60)}", "not a Lamina file"),
        lambda: failure(f"{script}/{BIG};bytes={rng.randrange(10, 9999)}-{rng.randrange(0, 10)}", "invalid length"),
        lambda: failure(f"{script}/{BIG};" + rng.choice(("SIZE", "size;x", "bytes=a-b", "bytes=5", "")),
                        "invalid request"),
        lambda: failure(f"{script}/{BIG};bytes=-{rng.randrange(1, 9999)}-{rng.randrange(0, 9999)}",
                        error("lseek", "EINVAL")),
        lambda: failure(script, USAGE),
    ]
    plans = []
    for _ in range(count):
        pick = rng.random()
        if pick < 0.10:
            path = "/" + rng.choice(sorted(documents) + ["docs/not-there"])
            plans.append(Plan(script + path, "link", 200, "application/quillmark", link_path=path))
        elif pick < 0.25:
            name = rng.choice(sorted(documents))
            plans.append(Plan(f"{script}/{name};size", "size", 200, "application/octet-stream",
                              struct.pack("<I", len(documents[name]))))
        elif pick < 0.85:
            name = rng.choice(spannable)
            size = len(documents[name])
            start = rng.randrange(0, size + size // 50 + 16)
            end = start + span_length(rng) - 1
            kind = "span" if end - start + 1 <= WORK_BUFFER else "span from the heap"
            if start >= size:
                kind = "span past the end"
            plans.append(Plan(f"{script}/{name};bytes={start}-{end}", kind, 200, "application/octet-stream",
                              None, (name, start, end + 1)))
        else:
            plans.append(rng.choice(bad)())
    return plans


def check(plan, reply, documents, port):
    """The faults of one reply, as text; empty when it is right."""
    faults = []
    if reply.status != plan.status:
        faults.append(f"status {reply.status}, expected {plan.status}")
    if reply.headers.get("content-type") != plan.type:
        faults.append(f"content-type {reply.headers.get('content-type')!r}, expected {plan.type!r}")
    if plan.message is not None and reply.reason not in ("", f"CGI Error - [{plan.message}]"):
        faults.append(f"reason {reply.reason!r} for the failure {plan.message!r}")
    if plan.link_path is not None:
        expected = f"[folia] ZQNA\nhttp://{servers.HOST}:{port}{servers.SCRIPT_NAME}{plan.link_path}\n".encode()
    elif plan.slice is not None:
        name, start, stop = plan.slice
        expected = memoryview(documents[name])[start:stop]
    else:
        expected = plan.body
    if hashlib.sha256(reply.body).digest() != hashlib.sha256(expected).digest():
        expected = bytes(expected)
        first = next((i for i, (a, b) in enumerate(zip(reply.body, expected)) if a != b),
                     min(len(reply.body), len(expected)))
        faults.append(f"body of {len(reply.body)} bytes differs from the expected {len(expected)} bytes "
                      f"from byte {first} on: {reply.body[first:first + 16]!r}, "
                      f"expected {expected[first:first + 16]!r}")
    return faults


def run_clients(server, plans, documents, clients, seconds, disruption=None):
    """Sends every plan from `clients` threads; returns outcome counts, the
    faults found and the time taken. `disruption`, when given, runs once, in
    a thread of its own, as a third of the requests have been taken."""
    outcomes = collections.Counter()
    faults = []
    lock = threading.Lock()
    work = iter(enumerate(plans))
    deadline = time.monotonic() + seconds
    disrupt_at = len(plans) // 3 if disruption else -1
    disrupter = threading.Thread(target=disruption) if disruption else None

    def client():
        while True:
            with lock:
                item = next(work, None)
            if item is None:
                return
            number, plan = item
            if number == disrupt_at:
                disrupter.start()
            if time.monotonic() > deadline:
                with lock:
                    outcomes["not sent: time limit"] += 1
                continue
            try:
                reply = server.get(plan.target, {"Connection": "close"})
            except Exception as error:  # a refused, reset or timed-out request is lost
                with lock:
                    outcomes["lost"] += 1
                    faults.append(f"#{number} GET {plan.target}: {type(error).__name__}: {error}")
                continue
            wrong = check(plan, reply, documents, server.port)
            with lock:
                if wrong:
                    outcomes["wrong"] += 1
                    faults.append(f"#{number} GET {plan.target}: " + "; ".join(wrong))
                else:
                    outcomes[plan.kind] += 1

    began = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if disrupter is not None and disrupter.ident is not None:
        disrupter.join()
    return outcomes, faults, time.monotonic() - began


def busy_responder(pids, seconds=2):
    """One of `pids` that holds a connection, answering a request, if one
    does within the time; else the first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for pid in sorted(pids):
            if holds_connection(open_descriptors(pid)):
                return pid
    return sorted(pids)[0]


# The signal of a graceful reload: the server finishes what it has accepted.
RELOAD_SIGNALS = {"lighttpd": signal.SIGUSR1, "apache": signal.SIGUSR1, "nginx": signal.SIGHUP}


def server_pid(server):
    for name in ("lighttpd.pid", "apache2.pid", "nginx.pid"):
        path = os.path.join(server.folder, name)
        if os.path.exists(path):
            with open(path) as f:
                return int(f.read().split()[0])
    raise RuntimeError(f"no pid file of {server.name} in {server.folder}")


def session_of(server):
    """The session that the server's processes and their CGI children share:
    servers.py starts each server as the leader of a new session."""
    fields = stat_fields(server_pid(server))
    if fields is None:
        raise RuntimeError(f"{server.name} is not running")
    return fields.session


def members(session, comm=None):
    """The session's processes (named `comm`), each as "pid comm state"."""
    found = []
    for pid in session_members(session, comm, zombies=True):
        fields = stat_fields(pid)
        if fields:
            found.append(f"{pid} {fields.comm} state {fields.state}")
    return found


def wait_until_gone(session, comm=None):
    """What is still there of the session after a bounded wait."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        left = members(session, comm)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


def logged_requests(server, expected):
    """Requests for the program in the server's access log, waiting a bounded
    time for a server that writes its log late."""
    path = os.path.join(server.folder, "access.log")
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        with open(path, "rb") as f:
            count = sum(1 for line in f if servers.SCRIPT_NAME.encode() in line)
        if count >= expected or time.monotonic() > deadline:
            return count
        time.sleep(0.2)


def main():
    parser = servers.suite_arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=300, help="time limit for sending the requests")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--disrupt", choices=("none", "kill-responder", "reload"), default="none",
                        help="a third into the load, SIGKILL one responder (FastCGI mode) or reload the server "
                             "gracefully")
    args = parser.parse_args()
    if args.disrupt == "kill-responder" and args.mode != "fastcgi":
        parser.error("--disrupt kill-responder needs --mode fastcgi")

    status = servers.unavailable_status(args.server, args.mode)
    if status is not None:
        return status

    print(f"{args.server} ({args.mode}): {args.requests} requests from {args.clients} clients, seed {args.seed}")
    docroot = tempfile.mkdtemp(prefix="folia-load-")
    failed = []
    try:
        documents = make_documents(docroot, args.seed)
        plans = plan_requests(args.requests, documents, args.seed)
        with servers.start(args.server, docroot, args.program, mode=args.mode) as server:
            session = session_of(server)
            started = servers.responders(server, servers.RESPONDERS[args.server]) if args.mode == "fastcgi" else {}
            killed = []
            held = []
            disruption = None
            if args.disrupt == "kill-responder":
                def disruption():
                    victim = busy_responder(started)
                    held.append(len(connections(open_descriptors(victim))))
                    os.kill(int(victim), signal.SIGKILL)
                    killed.append(victim)
                    print(f"{args.server}: killed responder {victim} during the load, holding {held[-1]} "
                          f"connections", flush=True)
            elif args.disrupt == "reload":
                def disruption():
                    os.kill(server_pid(server), RELOAD_SIGNALS[args.server])
                    print(f"{args.server}: graceful reload during the load", flush=True)
            outcomes, faults, elapsed = run_clients(server, plans, documents, args.clients, args.seconds, disruption)
            sent = args.requests - outcomes["not sent: time limit"]
            print(f"{args.server}: {sent} requests in {elapsed:.1f} s: {sent / elapsed:.0f} requests per second")
            for kind, count in sorted(outcomes.items()):
                print(f"    {count:6d}  {kind}")
            if killed:
                # Only what the killed process held may fail: one request on
                # each connection it held at most, a reply the web server had
                # not read whole or a request not yet answered (Apache sends
                # neither again; nginx sends again a request that meets a
                # kept connection gone before any byte of its reply). What
                # their readers saw is part of the record.
                for fault in faults:
                    print(f"  a request in the killed responder: {fault}")
                if len(faults) > max(1, held[0]):
                    failed.append(f"{len(faults)} requests wrong or lost, more than the killed responder held "
                                  f"({held[0]} connections)")
            else:
                for fault in faults[:20]:
                    print(f"  FAIL {fault}")
                if faults:
                    failed.append(f"{len(faults)} requests wrong or lost")
            if outcomes["not sent: time limit"]:
                failed.append(f"{outcomes['not sent: time limit']} requests not sent within {args.seconds:.0f} s")

            if args.mode == "cgi":
                left = wait_until_gone(session, "folia.cgi")
                if left:
                    failed.append("folia.cgi processes left after the run: " + ", ".join(left))
            else:
                # No failure ends a responder: the processes are the ones
                # that started, holding what they held.
                # A killed one is replaced; a reload may replace them all.
                ended = servers.responders(server, len(started))
                print(f"{args.server}: responders {', '.join(sorted(started))} at the start, "
                      f"{', '.join(sorted(ended))} at the end")
                if len(started) != servers.RESPONDERS[args.server]:
                    failed.append(f"{len(started)} responders ran, not {servers.RESPONDERS[args.server]}")
                if len(ended) != len(started):
                    failed.append(f"{len(ended)} responders at the end, not {len(started)}")
                kept = set(started) - set(killed)
                if args.disrupt != "reload" and not kept <= set(ended):
                    failed.append(f"responders {sorted(started)} at the start, {sorted(ended)} at the end")
                for pid in kept & set(ended):
                    if args.disrupt != "reload" and ended[pid] != started[pid]:
                        failed.append(f"responder {pid}'s descriptors: {started[pid]} at the start, "
                                      f"{ended[pid]} at the end")

            logged = logged_requests(server, sent)
            print(f"{args.server}: {logged} requests for the program in its access log")
            if logged != sent:
                failed.append(f"the access log holds {logged} requests for the program, {sent} were sent")

            after = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
            if (after.status, after.body) != (200, struct.pack("<I", len(documents["docs/guide"]))):
                failed.append(f"after the load the server answers {after.status} {after.body[:100]!r}")
            if failed:
                print(server.log_text())
        for each in server.sessions:
            left = wait_until_gone(each)
            if left:
                failed.append(f"processes of {args.server} left after its stop: " + ", ".join(left))
    finally:
        shutil.rmtree(docroot, ignore_errors=True)
    for fault in failed:
        print(f"FAIL {args.server}: {fault}")
    print(f"{args.server}: load {'failed' if failed else 'passed'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
