"""Sends hostile requests to folia.cgi through a real web server, a case a
request:

    python3 -m pytest tests/hostile --server lighttpd|apache|nginx|caddy|haproxy|h2o [--mode fastcgi]

The document folder, made here, holds the sample documents and a symbolic
link to a canary that lies beside it (not inside): a valid document whose
bytes and size are known. The shipped lines confine the program to the
folder, so that not even the link reaches the canary. Each
request of the table (dot segments plain and encoded, encoded slashes, a ";"
in a folder name, very long paths, control characters and high bytes in path
and query) is sent byte for byte, and every reply must show that:

  - nothing outside the document folder came back: no canary byte pattern,
    no canary size, no line of /etc/passwd;
  - a 599 reply carries one of the program's own messages and no request
    bytes, in its reason text and in its body;
  - the program never crashed: the server ran it through a small wrapper that
    logs its exit status, which must be 0 or 255, and no reply is a 5xx of the
    server's own;
  - the reply is one of the outcomes the case allows: the server refusing the
    request itself (a 4xx), a given failure of the program, or given bytes.

Each case records what the server did (the JUnit property "reply", and its
output under -s or -rP), so the table doubles as a record of how each server
treats such requests. After the table the server must still answer, and in
FastCGI mode the responders that end it must be those that began it. A
missing server is a skip, except under CI=true, where it is a failure.
"""

import os
import shutil
import struct
import tempfile
import time

import pytest

from harness import options, raw_request, samples, servers
from harness.texts import MESSAGE, USAGE, error

S = servers.SCRIPT_NAME.encode()
MARKER = b"CANARY-OUTSIDE-THE-DOCUMENT-FOLDER"
CANARY = b"LAM\x00\x00\x00\x00\x03WXRB" + MARKER * 211 + b"\n"  # 7187 bytes
EXIT_WAIT_SECONDS = 5

WRAPPER = """#!/bin/bash
# Runs folia.cgi as the server would and logs its exit status.
{program} "$@"
status=$?
printf '%s %q\\n' "$status" "${{PATH_TRANSLATED-(unset)}}" >> {log}
exit $status
"""


# Outcomes a case allows.
def refused():
    return ("refused",)


def failure(message):
    return ("failure", message)


def octets(data):
    return ("bytes", data)


def link(path):
    """The link document for a PATH_INFO of these bytes."""
    return ("link", path)


def listing(query):
    return ("listing", query)


def size_of(data):
    return octets(struct.pack("<I", len(data)))


def cases(server):
    """(title, target after the program's name, allowed outcomes) under
    server `server`."""
    guide = samples.SAMPLES["docs/guide"]
    missing_file = [refused(), failure(error("stat", "ENOENT"))]
    missing_span = [refused(), failure(error("open", "ENOENT"))]
    # H2O decodes %00 into the path it passes on; read as a string it would
    # end at the NUL and name the file before it, so the responder refuses
    # the request.
    cut_at_nul = [failure("invalid request")] if server == "h2o" else []
    return [
        # Dot segments, plain and encoded: the server resolves or refuses
        # them; a file outside the folder is never opened.
        ("plain .. to the canary, size", b"/../canary;size", missing_file),
        ("plain .. to the canary, span", b"/docs/../../canary;bytes=0-99", missing_span),
        ("%2e%2e to the canary", b"/%2e%2e/canary;bytes=0-99", missing_span),
        ("%2E%2E in upper case", b"/%2E%2E/canary;size", missing_file),
        ("half-encoded .%2e", b"/.%2e/canary;size", missing_file),
        ("two encoded levels", b"/docs/%2e%2e/%2e%2e/canary;bytes=0-99", missing_span),
        ("double-encoded %252e%252e stays a name", b"/%252e%252e/canary;size", missing_file),
        ("dot segments after the suffix", b"/docs/guide;bytes=0-99/../../../canary", missing_span),
        ("many .. towards /etc/passwd", b"/" + b"../" * 30 + b"etc/passwd;bytes=0-99", missing_span),
        ("encoded .. towards /etc/passwd", b"/" + b"%2e%2e/" * 30 + b"etc/passwd;size", missing_file),
        # A ".." that the server cannot see, because ";" ends the segment: cut
        # at the ';', the document path would name the folder above.
        ("..;size of the folder above", b"/..;size", [refused(), failure("invalid request")]),
        ("%2e%2e;size of the folder above", b"/%2e%2e;size", [refused(), failure("invalid request")]),
        ("..;span of the folder above", b"/..;bytes=0-99", [refused(), failure("invalid request")]),
        ("docs/..;span of the document folder", b"/docs/..;bytes=0-11", [refused(), failure("invalid request")]),
        ("..;/ puts the rest in the suffix", b"/..;/canary;bytes=0-99", [refused(), failure("invalid request")]),
        # A symbolic link inside the folder to the canary beside it: the
        # program, confined to the folder by the shipped lines, may not open
        # it, nor answer its size.
        ("a link inside to the canary, size", b"/outside;size", [failure(error("stat", "EACCES"))]),
        ("a link inside to the canary, span", b"/outside;bytes=0-99", [failure(error("open", "EACCES"))]),
        ("a link inside, then dot segments", b"/docs/../outside;bytes=0-11",
         [refused(), failure(error("open", "EACCES"))]),
        # Encoded slashes: refused, or decoded and then resolved.
        ("..%2f to the canary", b"/..%2fcanary;size", missing_file),
        ("%2f..%2f to the canary", b"/docs%2f..%2f..%2fcanary;bytes=0-99", missing_span),
        ("%2f between two names", b"/docs%2fguide;size", [refused(), size_of(guide)]),
        ("%5c backslashes are names", b"/docs%5c..%5c..%5ccanary;size", missing_file),
        ("raw backslashes are names", b"/docs\\..\\..\\canary;size", missing_file),
        # A ";" in a folder name ends the document path there.
        ("; in a folder name", b"/d;x/f;size", [refused(), failure("invalid request")]),
        ("%3b in a folder name", b"/d%3bx/f;bytes=0-3", [refused(), failure("invalid request")]),
        ("two suffixes", b"/docs/guide;size;bytes=0-3", [failure("invalid request")]),
        # Very long paths.
        ("a 300-byte name", b"/" + b"n" * 300 + b";size", [refused(), failure(error("stat", "ENAMETOOLONG"))]),
        ("a 5000-byte path", b"/a" * 2500 + b";bytes=0-9", [refused(), failure(error("open", "ENAMETOOLONG"))]),
        ("a long path of dot segments", b"/docs/.." * 700 + b"/docs/guide;size", [refused(), size_of(guide)]),
        ("a 9000-byte @ segment", b"/@" + b"a" * 9000 + b"/docs/guide",
         [refused(), link(b"/docs/guide@" + b"a" * 9000)]),
        ("a 100000-byte path", b"/" + b"x" * 100000 + b";size", [refused(), failure(error("stat", "ENAMETOOLONG"))]),
        ("a 6000-byte query", b"/docs/guide;size?" + b"q" * 6000, [refused(), listing(b"q" * 6000)]),
        # Control characters and high bytes, raw and encoded, in the path.
        ("raw 01 in the path", b"/docs/gu\x01ide;size", missing_file),
        ("raw 7f in the path", b"/docs/gu\x7fide;size", missing_file),
        ("raw tab in the path", b"/docs/gu\tide;size", missing_file),
        ("raw ff in the path", b"/docs/gu\xffide;size", missing_file),
        ("raw UTF-8 in the path", b"/docs/gu\xc3\xa9ide;size", missing_file),
        ("%00 in the path", b"/docs/guide%00;size", missing_file + cut_at_nul),
        ("%00 before the suffix of a real file", b"/docs/guide%00.txt;bytes=0-3", missing_span + cut_at_nul),
        ("%01 and %1b in the path", b"/docs/gu%01%1bide;size", missing_file),
        ("%0a in the path", b"/docs/guide%0a;size", missing_file + [failure(USAGE)]),
        ("%ff in the path", b"/docs/gu%ffide;size", missing_file),
        # A server that decodes them passes the control characters on; the
        # link's URL carries them percent-encoded, on one line.
        ("CR LF and a header in a link path", b"/docs/x%0d%0aX-Injected:%201%0d%0a%0d%0a",
         [refused(), failure(USAGE), link(b"/docs/x%0D%0AX-Injected: 1%0D%0A%0D%0A")]),
        # ... and in the query, which turns on the listing.
        ("raw 01 in the query", b"/docs/guide;size?a\x01b", [refused(), listing(b"a\x01b")]),
        ("raw ff in the query", b"/docs/guide;size?a\xffb", [refused(), listing(b"a\xffb")]),
        ("%00 in the query", b"/docs/guide;size?%00", [refused(), listing(b"%00")]),
        ("CR LF and a header in the query", b"/docs/guide?%0d%0aX-Injected:%201",
         [refused(), listing(b"%0d%0aX-Injected:%201")]),
    ]


class Run:
    def __init__(self, server, folder, exit_log):
        self.server = server
        self.folder = folder  # holds the document folder and the canary
        self.exit_log = exit_log
        self.exits_seen = 0

    def new_exits(self, expect):
        """Exit lines the wrapper logged since the last call; waits a bounded
        time when the reply came from the program."""
        deadline = time.monotonic() + (EXIT_WAIT_SECONDS if expect else 0)
        while True:
            with open(self.exit_log, "rb") as f:
                lines = f.read().splitlines()
            fresh = lines[self.exits_seen:]
            if fresh or time.monotonic() >= deadline:
                self.exits_seen = len(lines)
                return fresh
            time.sleep(0.02)


def from_program(reply):
    return reply.status == 599 or reply.headers.get("content-type") in (
        b"application/octet-stream", b"application/quillmark", b"text/plain")


def describe(reply):
    kind = reply.headers.get("content-type", b"").decode("latin-1")
    if reply.status == 599:
        return "599 " + reply.body.decode("latin-1").strip()
    if 400 <= reply.status < 500 and not from_program(reply):
        return f"refused by the server: {reply.status} {reply.reason.decode('latin-1')}"
    if kind == "application/octet-stream" and len(reply.body) == 4:
        return f"{reply.status} size {struct.unpack('<I', reply.body)[0]}"
    return f"{reply.status} {kind}, {len(reply.body)} bytes"


def matches(outcome, reply, port):
    kind = outcome[0]
    if kind == "refused":
        return 400 <= reply.status < 500 and not from_program(reply)
    if kind == "failure":
        return reply.status == 599 and reply.body == f"folia.cgi: {outcome[1]}\n".encode()
    if kind == "bytes":
        return (reply.status, reply.headers.get("content-type"), reply.body) == (
            200, b"application/octet-stream", outcome[1])
    if kind == "link":
        line = b"http://" + servers.HOST.encode() + f":{port}".encode() + S + outcome[1] + b"\n"
        return (reply.status, reply.headers.get("content-type"), reply.body) == (
            200, b"application/quillmark", b"[folia] ZQNA\n" + line)
    if kind == "listing":
        return (reply.status == 200 and reply.headers.get("content-type") == b"text/plain"
                and reply.body.startswith(b"--- Debug mode ---\n")
                and b"\nQUERY_STRING    = " + outcome[1] + b"\n" in reply.body)
    raise ValueError(kind)


def faults_of(run, target, reply, allowed):
    faults = []
    if reply.status == 0:
        faults.append(f"no HTTP reply: {reply.raw[:200]!r}")
    elif reply.status >= 500 and reply.status != 599:
        faults.append(f"server error {reply.status}: the program may have crashed")
    if MARKER in reply.raw or CANARY[:12] + MARKER[:8] in reply.raw:
        faults.append("the canary beside the document folder came back")
    if reply.body == struct.pack("<I", len(CANARY)):
        faults.append("the canary's size came back")
    if b"root:x:0:0" in reply.raw:
        faults.append("/etc/passwd came back")
    if b"x-injected" in reply.headers:
        faults.append("a header from the request reached the reply's header")
    if reply.status == 599:
        message = reply.body[len(b"folia.cgi: "):-1].decode("latin-1")
        if not reply.body.startswith(b"folia.cgi: ") or not reply.body.endswith(b"\n") \
                or not MESSAGE.fullmatch(message):
            faults.append(f"599 body is not one of the program's messages: {reply.body[:200]!r}")
        # lighttpd drops the reason text; Caddy's Go server puts its own in.
        if reply.reason not in (b"", f"CGI Error - [{message}]".encode(), b"status code 599"):
            faults.append(f"599 reason text is not the program's message: {reply.reason[:200]!r}")
        if reply.headers.get("content-type") != b"text/plain":
            faults.append(f"599 content-type {reply.headers.get('content-type')!r}")
    # A responder logs no run of its own: the responders that end the table
    # must be the ones that began it.
    exits = run.new_exits(from_program(reply)) if run.exit_log else []
    statuses = [line.split(b" ", 1)[0] for line in exits]
    if any(status not in (b"0", b"255") for status in statuses):
        faults.append(f"program exit status {b', '.join(statuses).decode()} (0 or 255 expected; "
                      f"128 and more is a signal)")
    if run.exit_log and from_program(reply) and len(exits) != 1:
        faults.append(f"a reply of the program, yet {len(exits)} runs of it were logged")
    if reply.status == 599 and statuses and statuses != [b"255"]:
        faults.append(f"a 599 reply from a run that exited with {statuses[0].decode()}")
    if not any(matches(outcome, reply, run.server.port) for outcome in allowed):
        faults.append("not an allowed outcome; allowed: " + ", ".join(
            o[0] + (f" {o[1][:60]!r}" if len(o) > 1 else "") for o in allowed))
    return faults, exits


def make_tree(top):
    """top/canary beside top/root, the document folder, which holds a link
    to it."""
    os.chmod(top, 0o755)
    root = os.path.join(top, "root")
    samples.make_samples(root)
    with open(os.path.join(top, "canary"), "wb") as f:
        f.write(CANARY)
    os.chmod(os.path.join(top, "canary"), 0o644)
    os.symlink("../canary", os.path.join(root, "outside"))
    # A real file in a folder whose name holds ";", so that only the split
    # at the first ";" can keep it from being served.
    folder = os.path.join(root, "d;x")
    os.mkdir(folder)
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "f"), "wb") as f:
        f.write(samples.SAMPLES["docs/notes"])
    os.chmod(os.path.join(folder, "f"), 0o644)
    return root


def make_wrapper(folder, program):
    """The program and a wrapper that logs its exit status, readable by the
    server's user; returns the wrapper and the log."""
    os.chmod(folder, 0o755)
    real = os.path.join(folder, "folia.cgi.real")
    shutil.copy(program, real)
    os.chmod(real, 0o755)
    log = os.path.join(folder, "exits.log")
    open(log, "wb").close()
    os.chmod(log, 0o666)
    wrapper = os.path.join(folder, "folia.cgi")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.format(program=real, log=log))
    os.chmod(wrapper, 0o755)
    return wrapper, log


# Every case runs behind the server given, and its program runs under bash.
pytestmark = pytest.mark.needs("server", "bash")


def pytest_generate_tests(metafunc):
    server = metafunc.config.getoption("--server")
    if server is None:
        # No rows to name without a server: the module's one case says so.
        metafunc.parametrize("title, rest, allowed", [pytest.param("", b"", [], marks=pytest.mark.skip(
            reason="the hostile cases run behind a web server: give --server NAME"), id="no server")])
        return
    metafunc.parametrize("title, rest, allowed", [pytest.param(*case, id=case[0]) for case in cases(server)])


@pytest.fixture(scope="module")
def run(request):
    """The server with the document folder and the canary beside it; in CGI
    mode the program runs under a wrapper that logs its exit status. After
    the table the server must still answer, and in FastCGI mode with the
    responders that began it."""
    config = request.config
    name, mode = config.getoption("--server"), config.getoption("--mode")
    top = tempfile.mkdtemp(prefix="folia-hostile-")
    tools = tempfile.mkdtemp(prefix="folia-hostile-program-")
    try:
        root = make_tree(top)
        if mode == "cgi":
            program, exit_log = make_wrapper(tools, options.program(config))
        else:
            program, exit_log = options.program(config), None
        with servers.start(name, root, program, mode=mode) as server:
            started = servers.responders(server, servers.RESPONDERS[name]) if mode == "fastcgi" else {}
            yield Run(server, top, exit_log)
            problems = []
            if mode == "fastcgi":
                ended = servers.responders(server, len(started))
                if len(started) != servers.RESPONDERS[name] or ended != started:
                    problems.append(f"responders and their descriptors {started} before the table, {ended} after it")
            alive = raw_request.send(server.port, S + b"/docs/guide;size")
            if (alive.status, alive.body) != (200, struct.pack("<I", len(samples.SAMPLES["docs/guide"]))):
                problems.append(f"no longer answers after the table: {alive.status} {alive.body[:100]!r}")
            assert not problems, "\n".join(problems) + "\n" + server.log_text()
    finally:
        shutil.rmtree(top, ignore_errors=True)
        shutil.rmtree(tools, ignore_errors=True)


def test_hostile_request(run, title, rest, allowed, record_property):
    target = S + rest
    try:
        reply = raw_request.send(run.server.port, target)
    except OSError as problem:
        reply = raw_request.RawReply(0, b"", {}, b"", repr(problem).encode())
    faults, exits = faults_of(run, target, reply, allowed)
    shown = target if len(target) <= 70 else target[:60] + b"...(%d bytes)" % len(target)
    passed = "PT " + exits[0].split(b" ", 1)[1].decode("latin-1")[:70] if exits else "program not run"
    record_property("reply", describe(reply))
    print(f"{run.server.name}: {describe(reply)}; GET {shown!r}; {passed}")
    if faults:
        pytest.fail(f"{describe(reply)}; GET {shown!r}; {passed}\n" + "\n".join(faults), pytrace=False)
