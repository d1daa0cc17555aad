"""Which peers a responder on a TCP socket answers: FCGI_WEB_SERVER_ADDRS,
a pytest case a row.

    python3 -m pytest cluster/test_web_servers.py --program build/folia.cgi

Each case starts one responder on a listening socket of its own (IPv4, IPv6,
dual-stack IPv6 or unix), with the case's address list in its environment,
and connects from the case's source address. An allowed peer gets the
program's size reply; a refused one gets its connection closed before any
byte, and the responder reports it on its standard error. After every case
the same process must answer a peer of the list, and end with status 0 on
SIGTERM. Loopback addresses stand for hosts: all of 127.0.0.0/8 reaches
this machine, so a source of 127.0.0.4 is another host to the responder.
"""

import os
import socket
import struct
from dataclasses import dataclass

import pytest

from harness import fastcgi_client as fcgi

DOCUMENT_SIZE = 1234
SIZE_REPLY = b"Content-type: application/octet-stream\n\n" + struct.pack("<I", DOCUMENT_SIZE)
SECONDS = 10


def refusal(peer):
    return f"folia.cgi: FastCGI connection from {peer} refused: not in FCGI_WEB_SERVER_ADDRS\n"


@dataclass
class Case:
    name: str
    listen: str  # "4 <address>", "6 <address>" (IPv6 only), "46 <address>" (dual-stack) or "unix"
    addresses: object  # FCGI_WEB_SERVER_ADDRS, or None for unset
    source: str  # the address the peer connects from ("" for the unix socket)
    allowed: bool
    # Besides any refusal, what the responder says of its list.
    reports: tuple = ()
    # A peer of the list to prove that the responder still answers.
    allowed_source: str = "127.0.0.1"


CASES = [
    Case("another host than the one listed is refused", "4 127.0.0.2", "127.0.0.1", "127.0.0.4", False),
    Case("the listed host is answered", "4 127.0.0.2", "127.0.0.1", "127.0.0.1", True),
    Case("any entry of the list allows", "4 127.0.0.2", "127.0.0.3,127.0.0.4", "127.0.0.4", True,
         allowed_source="127.0.0.3"),
    Case("no list: every host", "4 127.0.0.2", None, "127.0.0.4", True),
    Case("an empty list: every host", "4 127.0.0.2", "", "127.0.0.4", True),
    Case("an IPv6 peer not listed is refused", "6 ::1", "127.0.0.1", "::1", False, allowed_source=None),
    Case("an IPv6 peer listed is answered", "6 ::1", "::1", "::1", True, allowed_source="::1"),
    Case("an IPv4 host through a dual-stack socket is refused", "46 ::", "127.0.0.1", "127.0.0.4", False),
    Case("an IPv4 host through a dual-stack socket is allowed by its IPv4 entry", "46 ::", "127.0.0.4",
         "127.0.0.4", True, allowed_source="127.0.0.4"),
    Case("an entry that is no address allows nothing", "4 127.0.0.2", "web-1.example", "127.0.0.4", False,
         reports=('folia.cgi: FCGI_WEB_SERVER_ADDRS: "web-1.example" is not an address\n',), allowed_source=None),
    # An entry is one address written out whole, with nothing before or
    # after it: what inet_pton reads.
    Case("an entry with a space before it is no address", "4 127.0.0.2", "127.0.0.1, 127.0.0.4", "127.0.0.4",
         False, reports=('folia.cgi: FCGI_WEB_SERVER_ADDRS: " 127.0.0.4" is not an address\n',)),
    *[Case(f"an entry {what} is no address", "4 127.0.0.2", f"{entry},127.0.0.3", "127.0.0.1", False,
           reports=(f'folia.cgi: FCGI_WEB_SERVER_ADDRS: "{entry}" is not an address\n',), allowed_source="127.0.0.3")
      for what, entry in [("with text after a space", "127.0.0.1 junk"), ("with a space after it", "127.0.0.1 "),
                          ("with text after it", "127.0.0.1junk"), ("in the short form 127.1", "127.1"),
                          ("of hexadecimal parts", "0x7f.0.0.1")]],
    # A long list is read whole: the last of 300 entries allows.
    Case("the last of 300 entries allows", "4 127.0.0.2",
         ",".join([f"127.0.1.{n % 250}" for n in range(299)] + ["127.0.0.4"]), "127.0.0.4", True,
         allowed_source="127.0.0.4"),
    # An IPv4 peer is the same host as its IPv4-mapped IPv6 address, on any
    # socket.
    Case("an IPv4 host is allowed by its IPv4-mapped entry", "4 127.0.0.2", "::ffff:127.0.0.4", "127.0.0.4", True,
         allowed_source="127.0.0.4"),
    Case("an IPv4 host through a dual-stack socket is allowed by its IPv4-mapped entry", "46 ::",
         "::ffff:127.0.0.4", "127.0.0.4", True, allowed_source="127.0.0.4"),
    Case("an IPv4 host is refused by the IPv4-mapped entry of another", "4 127.0.0.2", "::ffff:127.0.0.3",
         "127.0.0.4", False, allowed_source="127.0.0.3"),
    Case("a unix socket has no address to check", "unix", "127.0.0.1", "", True, allowed_source=None),
]


class TcpResponder(fcgi.Responder):
    """The program as a responder on the case's listening socket, with the
    case's list in its environment, as spawn-fcgi starts it."""

    def __init__(self, program, folder, case):
        self.listening = case.listen
        env = {} if case.addresses is None else {"FCGI_WEB_SERVER_ADDRS": case.addresses}
        super().__init__(program, folder, env=env)

    def listen(self):
        if self.listening == "unix":
            self.family = socket.AF_UNIX
            return super().listen()
        kind, host = self.listening.split(" ", 1)
        self.family = socket.AF_INET if kind == "4" else socket.AF_INET6
        listener = socket.socket(self.family, socket.SOCK_STREAM)
        if kind != "4":
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if kind == "6" else 0)
        listener.bind((host, 0))
        self.address = listener.getsockname()[:2]
        listener.listen(16)
        return listener

    def connect(self, source):
        """A connection from `source`; an IPv4 source reaches a dual-stack
        socket as an IPv4-mapped peer."""
        if self.family == socket.AF_UNIX:
            sock = super().connect()
            sock.settimeout(SECONDS)
            return sock
        family = socket.AF_INET6 if ":" in source else socket.AF_INET
        host, port = self.address
        if host == "::":
            host = "::1" if family == socket.AF_INET6 else "127.0.0.2"
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(SECONDS)
        sock.bind((source, 0))
        sock.connect((host, port))
        return sock


def size_request(folder):
    return fcgi.request_bytes({"PATH_TRANSLATED": f"{folder}/doc;size", "PATH_INFO": "/doc;size",
                               "SERVER_NAME": "example.org", "SERVER_PORT": "80",
                               "SCRIPT_NAME": "/cgi-bin/folia.cgi"})


def ask(responder, source, folder):
    """The responder's output for one size request from `source`, or None
    when it closes the connection without a byte."""
    with responder.connect(source) as sock:
        try:
            sock.sendall(size_request(folder))
        except (BrokenPipeError, ConnectionResetError):
            return None
        try:
            return fcgi.read_reply(sock).stdout
        except (fcgi.ConnectionEnded, ConnectionResetError):
            return None


def run_case(program, folder, case):
    faults = []
    responder = TcpResponder(program, folder, case)
    try:
        out = ask(responder, case.source, folder)
        if case.allowed and out != SIZE_REPLY:
            faults.append(f"the peer is not answered: {out!r}")
        if not case.allowed and out is not None:
            faults.append(f"the peer is answered: {out!r}")
        if responder.process.poll() is not None:
            faults.append(f"the responder ended with status {responder.process.returncode}")
        elif case.allowed_source is not None:
            again = ask(responder, case.allowed_source, folder)
            if again != SIZE_REPLY:
                faults.append(f"a listed peer is not answered afterwards: {again!r}")
    finally:
        status = responder.stop(SECONDS)
        log = responder.standard_error().decode()
        responder.remove()
    if status != 0:
        faults.append(f"exit status {status} on SIGTERM")
    expected = "".join(case.reports) + ("" if case.allowed else refusal(case.source))
    if log != expected:
        faults.append(f"standard error {log!r}, expected {expected!r}")
    return faults


def loopback_ready():
    """Whether this machine has the loopback addresses the cases use."""
    try:
        for family, address in ((socket.AF_INET, "127.0.0.4"), (socket.AF_INET6, "::1")):
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((address, 0))
    except OSError as error:
        return str(error)
    return None


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """The document folder the size requests name, with its one document."""
    made = tmp_path_factory.mktemp("folia-web-servers-docs-")
    with open(made / "doc", "wb") as f:
        f.write(os.urandom(DOCUMENT_SIZE))
    return str(made)


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_peer(program, folder, case):
    lack = loopback_ready()
    if lack:
        # No package mends a machine's loopback addresses.
        pytest.skip(f"no IPv4 loopback past 127.0.0.1 or no IPv6 loopback here: {lack}")
    faults = run_case(program, folder, case)
    assert not faults, "\n".join(faults)
