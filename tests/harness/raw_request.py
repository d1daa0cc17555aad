"""One HTTP/1.0 request sent byte for byte, for targets that http.client
refuses to send (control characters, high bytes, NUL).

    reply = send(port, b"/cgi-bin/folia.cgi/a\x01b;size")
    reply.status, reply.reason (bytes), reply.headers, reply.body

The request line is written as given, with no quoting and no check, and the
reply is read until the server closes the connection. A server that closes
without a status line gives status 0.
"""

import socket
import time
from dataclasses import dataclass

HOST = "127.0.0.1"
REQUEST_SECONDS = 20
MAX_REPLY = 64 << 20


@dataclass
class RawReply:
    status: int
    reason: bytes
    headers: dict
    body: bytes
    raw: bytes


def parse(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
        return RawReply(0, b"", {}, b"", raw)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode("latin-1")] = value.strip()
    return RawReply(int(parts[1]), parts[2] if len(parts) > 2 else b"", headers, body, raw)


def send(port, target, host=HOST):
    request = b"GET " + target + b" HTTP/1.0\r\nHost: " + f"{host}:{port}".encode() + b"\r\nConnection: close\r\n\r\n"
    deadline = time.monotonic() + REQUEST_SECONDS
    chunks = []
    size = 0
    with socket.create_connection((HOST, port), timeout=REQUEST_SECONDS) as connection:
        connection.sendall(request)
        while size < MAX_REPLY:
            if time.monotonic() > deadline:
                raise TimeoutError(f"no complete reply within {REQUEST_SECONDS} s")
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    return parse(b"".join(chunks))
