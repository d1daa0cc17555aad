#!/usr/bin/python3
# The span reply written as a plain Python CGI script, a peer for the
# throughput runs: "<document>;bytes=<start>-<end>" in PATH_TRANSLATED, the
# type tag at offset 8 checked, then the inclusive span in one read.
import os
import re
import sys


def fail(message):
    sys.stdout.write(f"Content-type: text/plain\nStatus: 599 CGI Error - [{message}]\n\nspan.py: {message}\n")
    sys.exit(255)


path, _, suffix = os.environ.get("PATH_TRANSLATED", "").partition(";")
match = re.match(r"bytes=(\d+)-(\d+)", suffix)
if not match:
    fail("invalid request")
start, end = int(match.group(1)), int(match.group(2))
if end - start + 1 < 1:
    fail("invalid length")
try:
    with open(path, "rb", buffering=0) as document:
        document.seek(8)
        if document.read(4) not in (b"WXRB", b"ZQN2", b"ZQNA"):
            fail("not a Lamina file")
        document.seek(start)
        span = document.read(end - start + 1)
except OSError as error:
    fail(f"{error.strerror}")
sys.stdout.buffer.write(b"Content-type: application/octet-stream\n\n" + span)
