#!/usr/bin/env python3
"""Every stalled state closed in time, many of each at once: one responder,
over its unix socket and over 127.0.0.1 TCP, holds `--connections` (128)
connections in each of these states together:

  - a reader that never reads its 64 MiB span;
  - a reader that takes a byte a second of its 64 MiB span;
  - a kept connection answered while its body comes, whose body then stops;
  - a kept connection answered, then 4 bytes of a record header;
  - a kept connection answered, then half of a PARAMS record;
  - a kept connection whose request is aborted, then one begun 28 s later
    (its last bytes at 31 s), which must be answered.

Meanwhile a probe on a new connection every half second must be answered
within 1 s. Prints, per state, how many were closed within 31 s of their
last progress and the latest close seen; the readers' last progress is
their socket's filling, right after the request, so they are looked at
31.5 s after it. Exit status 1 when any state or probe falls short.

    PYTHONPATH=tests:bench python3 bench/deadlines.py --program build/folia.cgi
        [--connections 128] [--transports unix,tcp]

Not part of the test suite: a run takes about 45 s a transport. The
responder suite's deadline case holds one connection of each state.
"""

import argparse
import os
import selectors
import socket
import sys
import tempfile
import time

from harness import fastcgi_client as fcgi
from harness.processes import connections_held
from workload import DOCUMENT, MIB, cgi_environment, make_document

DEADLINE = 30
# A close seen this long after the deadline still counts as in time: the
# loop's wait, and this script's own turn.
CLOSE_SLACK = 1.0
PROBE_EVERY = 0.5
PROBE_WITHIN = 1.0
HUGE = 64 * MIB
# Bytes a drained reader may hold in its socket buffers once the responder
# has closed it: past this, the responder was still sending.
BUFFERED = 16 * MIB


def states(root):
    """(name, first bytes, [(seconds after the start, bytes)], reads, answered)."""
    probe = cgi_environment(root, ";bytes=0-99")
    huge = cgi_environment(root, f";bytes=0-{HUGE - 1}")
    pairs = fcgi.name_value_pairs(probe)
    params = fcgi.record(fcgi.PARAMS, pairs)
    keep = fcgi.KEEP_CONNECTION
    answered = fcgi.request_bytes(probe, keep=True)
    whole = fcgi.request_bytes(probe)
    return [
        ("a reader that never reads its 64 MiB span", fcgi.request_bytes(huge), [], "never", False),
        ("a reader that takes a byte a second of its 64 MiB span", fcgi.request_bytes(huge), [], "trickle", False),
        ("a kept connection answered while its body comes, whose body then stops",
         answered[:-8] + fcgi.record(fcgi.STDIN, b"the first part of a body"), [], "all", True),
        ("a kept connection answered, then 4 bytes of a record header", answered + fcgi.begin()[:4], [], "all",
         True),
        ("a kept connection answered, then half of a PARAMS record", answered + params[:len(params) // 2], [], "all",
         True),
        ("a kept connection whose request is aborted, then one begun 28 s later",
         fcgi.begin(flags=keep) + fcgi.record(fcgi.PARAMS, pairs[:20]) + fcgi.record(fcgi.ABORT_REQUEST),
         [(28, whole[:30]), (31, whole[30:])], "all", True),
    ]


class Held:
    def __init__(self, state, sock, since):
        self.state = state
        self.sock = sock
        self.since = since
        self.last_sent = since
        self.pieces = list(state[2])
        self.got = bytearray()
        self.closed_at = None


def probe_once(responder, probe_bytes):
    started = time.monotonic()
    sock = responder.connect(5)
    try:
        sock.sendall(probe_bytes)
        records, _ = fcgi.read_records(sock, 1, 5)
    finally:
        sock.close()
    answered = any(kind == fcgi.END_REQUEST for kind, _, _ in records)
    return time.monotonic() - started if answered else None


def run(program, root, transport, count):
    address = ("127.0.0.1", 0) if transport == "tcp" else None
    responder = fcgi.Responder(program, root, address=address)
    probe_bytes = fcgi.request_bytes(cgi_environment(root, ";bytes=0-99"))
    held = []
    watch = selectors.DefaultSelector()
    probes = []
    left = None
    try:
        start = time.monotonic()
        # The readers last: their last progress is their request, so the
        # count taken 31.5 s after the last of them was opened shows each
        # closed within that of it.
        for state in reversed(states(root)):
            for _ in range(count):
                sock = responder.connect(10)
                sock.setblocking(False)
                sock.sendall(state[1])
                item = Held(state, sock, time.monotonic())
                held.append(item)
                if state[3] == "all":
                    watch.register(sock, selectors.EVENT_READ, item)
        opened = time.monotonic() - start
        next_probe = time.monotonic()
        next_trickle = time.monotonic() + 1
        readers_checked = False
        end = start + 45
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_probe:
                probes.append(probe_once(responder, probe_bytes))
                next_probe += PROBE_EVERY
            for key, _ in watch.select(0.05):
                item = key.data
                try:
                    data = item.sock.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    item.got += data
                else:
                    # Closed at its end, as a web server does: else the
                    # responder lingers for its peer's end.
                    item.closed_at = time.monotonic()
                    watch.unregister(item.sock)
                    item.sock.close()
            now = time.monotonic()
            if now >= next_trickle:
                next_trickle += 1
                for item in held:
                    if item.state[3] == "trickle" and item.closed_at is None and not readers_checked:
                        try:
                            item.got += item.sock.recv(1)
                        except (BlockingIOError, OSError):
                            pass
            for item in held:
                while item.pieces and now - item.since >= item.pieces[0][0] and item.closed_at is None:
                    try:
                        item.sock.sendall(item.pieces.pop(0)[1])
                    except OSError:
                        pass
                    item.last_sent = now
            if not readers_checked and now - start >= DEADLINE + CLOSE_SLACK + opened + 0.5:
                readers_checked = True
                # Every state's last progress was at most `opened` after
                # the start, the probes' connections are gone: none is left.
                left = connections_held(responder.process.pid)
                for item in held:
                    if item.state[3] in ("never", "trickle") and item.closed_at is None:
                        item.closed_at = drained_closed(item.sock)
    finally:
        for item in held:
            item.sock.close()
        responder.process.terminate()
        responder.process.wait()
    return report(transport, count, held, probes, left, DEADLINE + CLOSE_SLACK + opened + 0.5)


def drained_closed(sock):
    """The time a reader's connection is seen closed when read out now, or
    None where the responder is still sending to it."""
    sock.setblocking(True)
    sock.settimeout(2)
    taken = 0
    try:
        while taken < BUFFERED:
            data = sock.recv(1 << 20)
            if not data:
                return time.monotonic()
            taken += len(data)
    except OSError:
        return time.monotonic()
    return None


def report(transport, count, held, probes, left, at):
    failed = left != 0
    print(f"\n{transport}: {count} connections in each state; {at:.1f} s after the first was opened, "
          f"the responder held {left} connections")
    print("| state | closed in time | latest close seen, after its last byte sent |")
    print("|---|---|---|")
    for state in states("/"):
        items = [item for item in held if item.state[0] == state[0]]
        in_time = 0
        latest = 0.0
        wrong = 0
        for item in items:
            if item.closed_at is None:
                continue
            after = item.closed_at - item.last_sent
            latest = max(latest, after)
            if state[4]:
                outline = fcgi.outline(fcgi.parse_records(bytes(item.got)))
                if not any(entry[0] == "end" and entry[4] == 0 and len(entry[2]) > 0 for entry in outline):
                    wrong += 1
                    continue
            if after <= DEADLINE + CLOSE_SLACK or state[3] in ("never", "trickle"):
                in_time += 1
        shown = f"{in_time} of {len(items)}" + (f" ({wrong} without their answer)" if wrong else "")
        print(f"| {state[0]} | {shown} | {latest:.1f} s |")
        failed = failed or in_time != len(items)
    answered = [p for p in probes if p is not None]
    slowest = max(answered, default=float("inf"))
    print(f"probes: {len(answered)} of {len(probes)} answered, the slowest in {slowest * 1000:.0f} ms")
    failed = failed or len(answered) != len(probes) or slowest > PROBE_WITHIN
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--connections", type=int, default=128)
    parser.add_argument("--transports", default="unix,tcp")
    options = parser.parse_args()
    failed = False
    with tempfile.TemporaryDirectory(prefix="folia-deadlines-") as root:
        make_document(os.path.join(root, DOCUMENT), HUGE)
        for transport in options.transports.split(","):
            failed = run(os.path.abspath(options.program), root, transport, options.connections) or failed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
