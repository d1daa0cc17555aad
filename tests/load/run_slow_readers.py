#!/usr/bin/env python3
"""Peers that would hold a responder: through a real web server, beside
readers that never read their 64 MiB spans and POSTs whose bodies trickle
in, a reader is answered at once.

    run_slow_readers.py --server apache --mode fastcgi --program build/folia.cgi
                        [--readers 4] [--huge-mib 64] [--posts 12] [--responders N] [--within 5]

The server (tests/harness/servers.py) serves the sample documents and a
sparse 64 MiB document made here (--huge-mib). Four readers (--readers)
each ask for the whole document as one span and read nothing past the
first bytes of the reply: nginx and lighttpd keep such replies in files of
their own, so they take them from the responders at full speed. A crowd of
more readers does not wait for their first bytes: the reader comes a second
after their requests, while the server still takes their replies, and each
of the crowd must begin its reply within 120 s. Twelve
POSTs (--posts) send their headers and 32 KiB of their bodies, then a
byte of the last 40 every half second. More of them run than responders: a responder
that serves one connection at a time is held by each reader, and by each
POST for as long as it waits for the body's end before closing. Meanwhile
a reader's requests (a size and spans of up to 1 MiB) must each be
answered within 5 s (--within), byte for byte; the slowest answer's time
is printed. Through Apache, which passes the POSTs on before their bodies
end and is answered before the ends, the reader starts once the POSTs'
answers have begun (5 s at most): Apache starts its worker processes for
a crowd step by step. Then the POSTs send the rest of their bodies and
must get their replies (a server that answered before a body's end may
close without taking the rest); the readers go; the server must answer
on, from the responders that began the run, holding the descriptors they
held.

A missing server is a skip (exit 77), except under CI=true.
"""

import http.client
import os
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

from harness import samples, servers
from harness.scenario import Findings

HUGE = "docs/huge"
HUGE_MIB = 64
READERS = 4
POSTS = 12
# Past what the server reads of a body before it passes the request on
# (Apache's 16 KiB), so that the request reaches the responder with the rest
# of its body still coming.
POST_HEAD = 32 << 10
POST_BODY = POST_HEAD + 40
TRICKLE_SECONDS = 0.5
# "At once": far below every server's and the responder's deadlines.
LIVE_SECONDS = 5
# A crowd of more readers than READERS: the reader starts this long after
# the crowd's requests, and each of the crowd must have begun its reply
# within CROWD_SECONDS.
CROWD_SETTLE_SECONDS = 1
CROWD_SECONDS = 120
# A socket buffer as small as the system allows: the server's output to a
# reader that stops waits in the server, and behind it in the responder.
SMALL_BUFFER = 4096


def make_documents(folder, huge_size):
    documents = samples.make_samples(folder)
    path = os.path.join(folder, HUGE)
    with open(path, "wb") as f:
        f.write(b"LAM\x00\x00\x00\x00\x03WXRB")
        f.truncate(huge_size)
    os.chmod(path, 0o644)
    return documents


def request_line(method, target, port, headers=()):
    return (f"{method} {target} HTTP/1.1\r\nHost: {servers.HOST}:{port}\r\nConnection: close\r\n"
            + "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n").encode()


def stalled_reader(port, huge_size):
    """A connection that asks for the whole huge document and then reads
    nothing."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER)
    sock.settimeout(LIVE_SECONDS)
    sock.connect((servers.HOST, port))
    sock.sendall(request_line("GET", f"{servers.SCRIPT_NAME}/{HUGE};bytes=0-{huge_size - 1}", port))
    return sock


def trickling_post(port, target):
    """A POST that has sent its headers and the first POST_HEAD bytes of
    its body."""
    sock = socket.create_connection((servers.HOST, port), timeout=LIVE_SECONDS)
    sock.sendall(request_line("POST", target, port, [("Content-Type", "application/octet-stream"),
                                                     ("Content-Length", str(POST_BODY))]) + b"p" * POST_HEAD)
    return sock


def read_reply(sock, seconds):
    """(status, body) of an HTTP/1.1 reply read to the connection's end."""
    sock.settimeout(seconds)
    chunks = []
    while chunk := sock.recv(65536):
        chunks.append(chunk)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    if b"transfer-encoding: chunked" in head.lower():
        body = unchunked(body)
    return status, body


def unchunked(body):
    data = []
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        data.append(body[:size])
        body = body[size + 2:]
    return b"".join(data)


def get_within(server, target, seconds):
    """(status, body, seconds taken) of one GET on a connection of its own,
    waiting at most `seconds` at each step."""
    started = time.monotonic()
    connection = http.client.HTTPConnection(servers.HOST, server.port, timeout=seconds)
    try:
        connection.request("GET", target)
        response = connection.getresponse()
        body = response.read()
        return response.status, body, time.monotonic() - started
    finally:
        connection.close()


def silent_after(socks, seconds):
    """Those of `socks` that have nothing to read after `seconds` at most:
    each of the others has begun its reply."""
    waiting = list(socks)
    deadline = time.monotonic() + seconds
    while waiting and time.monotonic() < deadline:
        readable, _, _ = select.select(waiting, [], [], max(0.0, deadline - time.monotonic()))
        waiting = [sock for sock in waiting if sock not in readable]
    return waiting


def live_reader(server, documents, within):
    """The problems of a reader's requests beside the stalled peers, each
    to be answered within `within` seconds."""
    guide = documents["docs/guide"]
    script = servers.SCRIPT_NAME
    requests = [
        (f"{script}/docs/guide;size", struct.pack("<I", len(guide))),
        (f"{script}/docs/guide;bytes=0-8191", guide[:8192]),
        (f"{script}/docs/guide;bytes=8000-20011", guide[8000:]),
        (f"{script}/docs/notes;bytes=0-299", documents["docs/notes"]),
        (f"{script}/{HUGE};bytes=0-1048575", b"LAM\x00\x00\x00\x00\x03WXRB" + b"\x00" * ((1 << 20) - 12)),
    ]
    problems = []
    slowest = 0.0
    for target, body in requests:
        try:
            status, got, taken = get_within(server, target, within)
            slowest = max(slowest, taken)
        except (OSError, http.client.HTTPException) as error:
            problems.append(f"{target}: {error!r} (waiting at most {within} s)")
            continue
        if status != 200 or got != body:
            problems.append(f"{target}: status {status}, {len(got)} bytes, not the {len(body)} expected")
        elif taken > within:
            problems.append(f"{target}: answered after {taken:.1f} s, not within {within} s")
    print(f"the reader's slowest answer took {slowest:.3f} s", flush=True)
    return problems


def run(server, documents, mode, crowd, responders, within):
    """The problems of the run, with `crowd` (readers, the huge document's
    size, trickling POSTs), `responders` responders and the reader's
    answers due `within` seconds."""
    readers_count, huge_size, posts_count = crowd
    problems = []
    started = servers.responders(server, responders) if mode == "fastcgi" else {}
    readers, posts = [], []
    stop = threading.Event()
    trickled = threading.Event()
    sent = [POST_HEAD] * posts_count

    def trickle():
        # One byte of each body in turn, until the reader has had its turn
        # or a body is all but sent.
        while not stop.is_set() and min(sent, default=POST_BODY) < POST_BODY - 1:
            for number, sock in enumerate(posts):
                try:
                    sock.sendall(b"p")
                    sent[number] += 1
                except OSError:
                    pass
            trickled.set()
            stop.wait(TRICKLE_SECONDS)

    sender = threading.Thread(target=trickle)
    post_target = f"{servers.SCRIPT_NAME}/docs/guide;bytes=0-99"
    crowd = readers_count > READERS

    def check_begun(seconds):
        # Each reader's reply has begun when its first bytes are in.
        waiting = silent_after(readers, seconds)
        if waiting:
            problems.append(f"{len(waiting)} of the {readers_count} readers of {huge_size >> 20} MiB got no "
                            f"byte within {seconds} s")

    try:
        readers = [stalled_reader(server.port, huge_size) for _ in range(readers_count)]
        if not crowd:
            check_begun(LIVE_SECONDS)
        else:
            # A crowd: the server takes its replies from the responders
            # meanwhile (lighttpd gathers each whole before it answers), and
            # the reader comes while it does.
            time.sleep(CROWD_SETTLE_SECONDS)
        posts = [trickling_post(server.port, post_target) for _ in range(posts_count)]
        sender.start()
        trickled.wait(LIVE_SECONDS)
        if server.name == "apache":
            # Apache passes a POST on before its body ends, and its answer
            # comes before the end; it starts worker processes for a crowd
            # of connections step by step, about a second each, so the
            # crowd is in hand once every answer has begun.
            silent_after(posts, LIVE_SECONDS)
        problems += live_reader(server, documents, within)
        if crowd:
            check_begun(CROWD_SECONDS)
        stop.set()
        sender.join()
        expected = documents["docs/guide"][:100]
        for number, sock in enumerate(posts):
            try:
                try:
                    sock.sendall(b"p" * (POST_BODY - sent[number]))
                except BrokenPipeError:
                    # A server may answer before the body's end and close
                    # without waiting for the rest (Apache, the answer
                    # sent with "Connection: close"): the answer still
                    # counts.
                    pass
                status, body = read_reply(sock, 2 * LIVE_SECONDS)
            except OSError as error:
                problems.append(f"POST {number + 1}: {error!r}")
                continue
            if status != 200 or body != expected:
                problems.append(f"POST {number + 1}: status {status}, body {body[:200]!r}")
    except OSError as error:
        problems.append(repr(error))
    finally:
        stop.set()
        if sender.is_alive():
            sender.join()
        for sock in readers + posts:
            sock.close()

    # The readers gone, the server answers on, from the same responders.
    # After a crowd the server first drops the replies it kept in files.
    try:
        status, body, _ = get_within(server, f"{servers.SCRIPT_NAME}/docs/guide;size",
                                     CROWD_SECONDS if crowd else 2 * LIVE_SECONDS)
        if status != 200:
            problems.append(f"after the run: status {status}, {body[:200]!r}")
    except (OSError, http.client.HTTPException) as error:
        problems.append(f"after the run: {error!r}")
    if mode == "fastcgi":
        ended = servers.responders(server, len(started))
        if sorted(ended) != sorted(started):
            problems.append(f"responders {sorted(started)} at the start, {sorted(ended)} at the end")
        else:
            problems += [f"responder {pid}: descriptors {started[pid]} at the start, {ended[pid]} at the end"
                         for pid in started if started[pid] != ended[pid]]
    return problems


def main():
    parser = servers.suite_arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--readers", type=int, default=READERS,
                        help="readers that never read the huge document (%(default)s)")
    parser.add_argument("--huge-mib", type=int, default=HUGE_MIB, help="the huge document's size (%(default)s MiB)")
    parser.add_argument("--posts", type=int, default=POSTS, help="trickling POSTs (%(default)s)")
    parser.add_argument("--within", type=float, default=LIVE_SECONDS,
                        help="seconds within which each of the reader's requests is answered (%(default)s)")
    parser.add_argument("--responders", type=int, help="FastCGI responders (the server's usual count)")
    args = parser.parse_args()
    if args.huge_mib < 2:
        parser.error("--huge-mib must be at least 2: the reader asks for its first MiB")
    responders = args.responders or servers.RESPONDERS[args.server]
    status = servers.unavailable_status(args.server, args.mode)
    if status is not None:
        return status
    docroot = tempfile.mkdtemp(prefix="folia-docs-")
    try:
        os.chmod(docroot, 0o755)
        documents = make_documents(docroot, args.huge_mib << 20)
        with servers.start(args.server, docroot, args.program, mode=args.mode, responders=responders) as server:
            problems = run(server, documents, args.mode, (args.readers, args.huge_mib << 20, args.posts), responders,
                           args.within)
            if problems:
                print(server.log_text())
    finally:
        shutil.rmtree(docroot, ignore_errors=True)
    findings = Findings(f"{args.server} ({args.mode}) slow readers")
    findings.check(f"{args.server} ({args.mode}): beside {args.readers} readers that never read their "
                   f"{args.huge_mib} MiB spans and {args.posts} trickling POSTs, a reader is answered at once",
                   problems)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
