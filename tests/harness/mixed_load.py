"""The load suite's seeded mix of requests, each with what must come back,
and the concurrent clients that send it through a web server and check every
reply whole: the load suite sends it behind each server, the cluster suite
through nginx over two responder hosts.

    documents = make_documents(docroot, seed)
    plans = plan_requests(count, documents, seed)
    outcomes, faults, elapsed = run_clients(server, plans, documents, clients, seconds)

The documents are the samples and a 3 MiB document of random bytes. The mix:
link documents, sizes, spans at random offsets with lengths up to 1 MiB and
bad requests, one connection per request; span bodies are checked by digest
against the file's slice, every failure as status 599 with its message.
"""

import collections
import hashlib
import os
import random
import struct
import threading
import time

from . import samples, servers
from .texts import USAGE, error

MiB = 1 << 20
BIG = "docs/big"
BIG_SIZE = 3 * MiB + 4321
MAX_SPAN = MiB
WORK_BUFFER = 8192
SETTLE_SECONDS = 10


def make_documents(folder, seed):
    """The samples and the big document; returns relative path -> bytes. The
    big one is random bytes of the run's seed, its own: a slice from any
    wrong offset differs, and --seed makes the same bytes again."""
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
    # lighttpd drops the reason text; Caddy's Go server puts its own in.
    if plan.message is not None and reply.reason not in ("", f"CGI Error - [{plan.message}]",
                                                         f"status code {plan.status}"):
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
