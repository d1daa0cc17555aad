#!/usr/bin/env python3
"""Writes the seed inputs of the FastCGI fuzz target (fuzz_fastcgi.cpp) into a folder.

    tests/fuzz/seed_fastcgi.py FOLDER [OLD_CORPUS]

Each seed is a script of connections in the target's input format: segments
separated by FF FE FD FC, each a control byte (connection, action, reading)
and the bytes to send. The seeds start a fuzz session that scripts/fuzz
--fastcgi --merge then minimizes into tests/fuzz/corpus-fastcgi. Files of
OLD_CORPUS, byte streams of one connection each, become one-segment scripts.
"""
import hashlib
import os
import struct
import sys

SEPARATOR = b"\xff\xfe\xfd\xfc"
DOCUMENT = "/proc/self/fd/100"
DOCUMENT_SIZE = 3 << 19

BEGIN, ABORT, END, PARAMS, STDIN, STDOUT, STDERR, DATA, GET_VALUES = range(1, 10)
RESPONDER, AUTHORIZER, FILTER = 1, 2, 3
KEEP = 1

# Actions and ways of reading of a segment's control byte.
STAY, SHUT, CLOSE, WAIT, STOP, CROWD, STOP_USER, FLOOD = range(8)
EAGER, AT_END, NEVER, SLOW = range(4)


def record(kind, request_id, content=b"", padding=0, version=1):
    return struct.pack(">BBHHBB", version, kind, request_id, len(content), padding, 0) + content + b"\0" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    return b"".join(length(len(k)) + length(len(v)) + k + v for k, v in items)


def begin(request_id=1, role=RESPONDER, flags=0):
    return record(BEGIN, request_id, struct.pack(">HB5x", role, flags))


def variables(path, query=None, **others):
    items = {"PATH_TRANSLATED": path, "PATH_INFO": "/doc", "SERVER_NAME": "example.org", "SERVER_PORT": "80",
             "SCRIPT_NAME": "/cgi-bin/folia.cgi"}
    items.update(others)
    if query is not None:
        items["QUERY_STRING"] = query
    return [(k.encode(), v.encode()) for k, v in items.items() if v is not None]


def request(request_id=1, flags=0, path=DOCUMENT, query=None, stdin=b"", split=False, **others):
    block = pairs(variables(path, query, **others))
    if split:
        half = len(block) // 2
        params = record(PARAMS, request_id, block[:half]) + record(PARAMS, request_id, block[half:])
    else:
        params = record(PARAMS, request_id, block)
    body = record(STDIN, request_id, stdin) if stdin else b""
    return begin(request_id, RESPONDER, flags) + params + record(PARAMS, request_id) + body + record(STDIN, request_id)


def control(connection, action=STAY, reading=EAGER):
    return bytes([connection | action << 3 | reading << 6])


def script(*segments):
    return SEPARATOR.join(control(*c) + data for c, data in segments)


def seeds():
    whole = f"{DOCUMENT};bytes=0-{DOCUMENT_SIZE - 1}"
    link = request()
    span = request(path=whole)
    yield script(((0, SHUT), link))
    yield script(((0, SHUT), request(path=DOCUMENT + ";size")))
    yield script(((0, SHUT), request(path=DOCUMENT + ";bytes=5-70000")))
    yield script(((0, SHUT), request(path=DOCUMENT + ";bytes=9-1")))
    yield script(((0, SHUT), request(path=DOCUMENT + ";bytes=x")))
    yield script(((0, SHUT), request(path="/proc/self/exe;bytes=0-100")))
    yield script(((0, SHUT), request(path="/nonexistent;size")))
    yield script(((0, SHUT), request(query="a=b", split=True)))
    yield script(((0, SHUT), request(SERVER_PORT=None)))
    yield script(((0, SHUT), request(path="")))
    yield script(((0, SHUT), request(stdin=b"body" * 100)))
    # Spans larger than the kept buffer, read every way.
    for reading in (EAGER, AT_END, NEVER, SLOW):
        yield script(((0, SHUT, reading), span))
    # Kept connections: requests one after another, some in one segment.
    yield script(((0, WAIT), request(flags=KEEP)), ((0, SHUT), request(2, flags=KEEP, path=whole)))
    yield script(((0, SHUT), request(flags=KEEP) + request(3, path=DOCUMENT + ";size")))
    # Interleaved connections: one stalls inside its parameters while the
    # others are answered.
    half = request()
    yield script(((0, STAY), half[:40]), ((1, SHUT), span), ((2, SHUT, SLOW), link), ((0, SHUT), half[40:]))
    yield script(((0, STAY, AT_END), span), ((1, STAY), request(flags=KEEP)), ((0, SHUT), b""), ((1, SHUT), b""))
    # Management records.
    ask = pairs([(b"FCGI_MAX_CONNS", b""), (b"FCGI_MAX_REQS", b""), (b"FCGI_MPXS_CONNS", b""),
                 (b"FCGI_MAX_CONNS", b""), (b"OTHER", b"")])
    yield script(((0, SHUT), record(GET_VALUES, 0, ask) + record(12, 0, b"x") + record(BEGIN, 0, b"\0" * 8)))
    yield script(((0, WAIT), record(GET_VALUES, 0, ask)), ((0, SHUT), link))
    # Refusals and aborts.
    yield script(((0, SHUT), begin(1, AUTHORIZER, KEEP) + begin(2, FILTER, KEEP) + link))
    yield script(((0, SHUT), begin(1) + begin(2) + record(PARAMS, 1, pairs(variables(DOCUMENT))) + record(PARAMS, 1)))
    yield script(((0, SHUT), begin(1, flags=KEEP) + record(ABORT, 1) + request(2)))
    yield script(((0, SHUT), request(flags=KEEP) + record(ABORT, 1) + record(DATA, 1, b"d") + record(STDIN, 7, b"x")))
    # Broken streams.
    yield script(((0, SHUT), record(BEGIN, 1, b"\0\1", version=2)))
    yield script(((0, SHUT), record(BEGIN, 1, b"\0\1\0")))
    yield script(((0, SHUT), begin() + record(PARAMS, 1, b"\x80\0\0\x10\x7f\xff\xff\xff")))
    yield script(((0, SHUT), record(PARAMS, 1, pairs(variables(DOCUMENT))) + link))
    yield script(((0, SHUT), begin() + record(PARAMS, 1, pairs([(b"N" * 200, b"V" * 300)]), padding=7) + record(PARAMS, 1)))
    # A connection that goes during its reply, and one left half-open.
    yield script(((0, CLOSE), span), ((1, SHUT), link))
    yield script(((0, WAIT, AT_END), span), ((1, WAIT), link), ((0, CLOSE), b""))
    yield script(((0, STAY), request(path=whole, stdin=b"more")), ((1, SHUT), link))
    # Stops: with a request in its parameters, and with connections after it.
    yield script(((0, STAY), half[:40]), ((1, STOP), link), ((0, SHUT), half[40:]), ((2, SHUT), link))
    yield script(((0, STOP), request(flags=KEEP)), ((1, SHUT), link))
    # A connection that sends nothing shows the stop when it is closed; those
    # made after that wait unanswered while a request in its parameters keeps
    # the responder.
    yield script(((1, STAY), b""), ((3, WAIT), half[:40]), ((1, STOP), b""),
                 ((4, FLOOD), record(STDIN, 1, b"x" * 3000)), ((2, SHUT), link))
    yield script(((0, STAY), half[:40]), ((1, STOP_USER), link), ((0, SHUT), half[40:]))
    # More connections than slots: idle kept ones give way; busy ones make
    # the next wait.
    yield script(((0, CROWD), request(flags=KEEP)), ((1, SHUT), link))
    yield script(((0, CROWD, AT_END), half[:40]), ((1, WAIT), link), ((0, SHUT), half[40:]))
    # Floods: parameters past the cap, more variables than a request may
    # have, records across the end of the input buffer, answers piling up.
    yield script(((0, STAY), begin()), ((0, FLOOD), record(PARAMS, 1, b"\x01\x01ab" * 900)), ((1, SHUT), link))
    many = record(PARAMS, 1, b"\x01\x00A" * 8) + record(STDIN, 1, b"s" * 3990)
    yield script(((0, STAY), begin()), ((0, FLOOD), many), ((0, SHUT), record(PARAMS, 1)))
    yield script(((0, STAY), request(flags=KEEP)), ((0, FLOOD), record(STDIN, 1, b"x" * 3601, padding=3)),
                 ((0, SHUT), request(2)))
    yield script(((0, FLOOD, AT_END), record(GET_VALUES, 0, ask)), ((1, SHUT), link))
    yield script(((0, FLOOD), record(PARAMS, 1, b"\x01\x01ab" * 900)), ((1, SHUT), link))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    inputs = list(seeds())
    if len(sys.argv) > 2:
        for name in sorted(os.listdir(sys.argv[2])):
            with open(os.path.join(sys.argv[2], name), "rb") as f:
                inputs.append(control(0, SHUT) + f.read())
    for data in inputs:
        assert len(data) <= 4096, len(data)
        with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
    print(f"{folder}: {len(inputs)} seeds")


if __name__ == "__main__":
    main()
