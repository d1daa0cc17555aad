#!/usr/bin/env python3
"""The documents the suites read, each made here once, byte for byte, so that
a test knows every byte it should get back, and the folder of samples that
scripts/serve and the server suites serve.

    samples.py FOLDER      writes FOLDER/docs/... and lists what it wrote

The documents:
  GUIDE           a WXRB document of 20012 bytes (spans of it take the heap
                  path), with NUL, CR and LF before its tag and around the
                  8192-byte boundary
  SHORT           11 bytes: the type tag cut short
  TAGLESS         no type tag: spans of it are refused
  STORED_LINK     a stored link document (tag ZQNA)
  counting(size)  a document of any size whose every byte after the tag is
                  its offset modulo 256
The folder: docs/guide (GUIDE), docs/notes (a ZQN2 document of 300 bytes),
docs/link (STORED_LINK) and docs/readme.txt (plain text, not a document).
"""

import os
import sys

GUIDE_SIZE = 20012
# The work buffer's size: a span past it is read into the heap.
BOUNDARY = 8192


def pattern(length, start=0):
    """`length` bytes of the suites' pattern, from its byte `start` on: every
    byte value turns up, NUL, CR and LF included, and the step every 251
    bytes keeps a slice from matching the one 256 bytes away."""
    return bytes((i * 7 + i // 251) % 256 for i in range(start, start + length))


def _guide():
    head = b"\x00\x01\n\r\x00 ;\xff"  # anything may stand before the tag
    data = bytearray(head + b"WXRB" + pattern(GUIDE_SIZE - 12))
    # The bytes a text-mode or line-end-minded server would damage, right
    # where the read buffer changes from the work buffer to the heap.
    data[BOUNDARY - 4:BOUNDARY + 4] = b"\r\n\x00\n\r\x00\r\n"
    return bytes(data)


GUIDE = _guide()
SHORT = b"abcdefghWXR"
TAGLESS = b"PK\x03\x04 an archive, not a document"
STORED_LINK = b"[folia] ZQNA\nhttp://example.org/cgi-bin/folia.cgi/docs/guide\n"


def counting(size, tag=b"WXRB"):
    """A document of `size` bytes with `tag` at offset 8, every byte after it
    telling its offset modulo 256, so that a part from the wrong place shows."""
    cycle = bytes(range(256))
    body = cycle * (size // 256) + cycle[:size % 256]
    return b"LAM\x00\x00\x00\x00\x02" + tag + body[12:]


SAMPLES = {
    "docs/guide": GUIDE,
    "docs/notes": b"LAM\x00\x00\x00\x00\x01ZQN2" + pattern(288, GUIDE_SIZE),
    "docs/link": STORED_LINK,
    "docs/readme.txt": b"These sample files are served by folia.cgi.\nThis one is not a Lamina document.\n",
}


def make_samples(folder):
    """Writes the samples under folder (made if missing, left readable by
    all, since a web server may read them as another user). Returns the
    mapping of relative path to bytes."""
    os.makedirs(folder, exist_ok=True)
    for name, data in SAMPLES.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.chmod(os.path.dirname(path), 0o755)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
    os.chmod(folder, 0o755)
    return dict(SAMPLES)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: samples.py FOLDER")
    for name, data in make_samples(sys.argv[1]).items():
        print(f"{os.path.join(sys.argv[1], name)}  {len(data)} bytes")
