"""The request that every measurement sends: a document with its type tag,
the CGI variables lighttpd sets for a GET of one of its spans, a responder to
send it to, and the checks of the replies."""

import contextlib
import os
import sys

from harness import fastcgi_client, servers

KIB = 1024
MIB = 1 << 20
OCTET_HEADER = b"Content-type: application/octet-stream\n\n"
DOCUMENT = "doc"
DOCUMENT_SIZE = 16 * MIB
SCRIPT_NAME = servers.SCRIPT_NAME
# The span of the throughput runs and of the responder's own cost.
SPAN_LENGTH = 8192
SPAN = f";bytes=0-{SPAN_LENGTH - 1}"


def make_document(path, size):
    """A document of `size` bytes with the type tag WXRB at offset 8, random
    bytes of its own: no reply can be right by a pattern repeating."""
    block = bytearray(os.urandom(MIB))
    block[8:12] = b"WXRB"
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, MIB)])
            left -= MIB
            block[8:12] = os.urandom(4)


def cgi_environment(root, suffix, document=DOCUMENT):
    """The variables lighttpd's mod_cgi sets for a GET of the request; a
    responder gets the same as its parameters."""
    path_info = f"/{document}{suffix}"
    return {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_SOFTWARE": "lighttpd",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "SERVER_NAME": "127.0.0.1",
        "SERVER_ADDR": "127.0.0.1",
        "SERVER_PORT": "8080",
        "REQUEST_METHOD": "GET",
        "REDIRECT_STATUS": "200",
        "REQUEST_URI": f"{SCRIPT_NAME}{path_info}",
        "SCRIPT_NAME": SCRIPT_NAME,
        "SCRIPT_FILENAME": f"{root}{SCRIPT_NAME}",
        "DOCUMENT_ROOT": root,
        "PATH_INFO": path_info,
        "PATH_TRANSLATED": f"{root}{path_info}",
        "REMOTE_ADDR": "127.0.0.1",
        "REMOTE_PORT": "45678",
        "HTTP_HOST": "127.0.0.1:8080",
        "HTTP_USER_AGENT": "wrk",
        "HTTP_ACCEPT": "*/*",
    }


def check_reply(label, output, length):
    """Ends the run when a CGI reply is not the one of its kind: a body of
    `length` bytes, or for None a text reply known by its header."""
    if length is None:
        wanted = b"Content-type: text/plain\nStatus: 599" if label.startswith("failure") \
            else b"Content-type: application/quillmark\n\n[folia] ZQNA\n"
        ok = output.startswith(wanted)
    else:
        ok = output.startswith(OCTET_HEADER) and len(output) == len(OCTET_HEADER) + length
    if not ok:
        sys.exit(f"bench: folia.cgi gave a wrong reply for the {label}: {output[:120]!r}")


@contextlib.contextmanager
def responder(program, folder, wrapper=()):
    """One folia.cgi responder on a listening unix socket of its own, as a
    process manager starts it, under `wrapper` (valgrind) when one is given;
    ended and removed with the block."""
    started = fastcgi_client.Responder(program, folder, wrapper=wrapper)
    try:
        yield started
    finally:
        started.remove()


def check_fastcgi_reply(started, parameters, wanted, label):
    """Ends the run when the responder's reply is not `wanted` exactly."""
    reply = started.ask(parameters)
    if reply.app_status != 0 or reply.protocol_status != 0 or bytes(reply.stdout) != wanted:
        sys.exit(f"bench: the responder gave a wrong reply for the {label} (status {reply.app_status}/"
                 f"{reply.protocol_status}, {len(reply.stdout)} bytes): {bytes(reply.stdout[:120])!r}")
