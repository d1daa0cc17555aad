#!/usr/bin/env python3
"""Makes the folder of sample Lamina documents that scripts/serve and the
integration tests serve.

    samples.py FOLDER      writes FOLDER/docs/... and lists what it wrote

The files are made here, byte for byte, so that a test knows every byte it
should get back:
  docs/guide      a WXRB document of 20012 bytes (spans of it take the heap
                  path), with NUL, CR and LF around the 8192-byte boundary
  docs/notes      a ZQN2 document of 300 bytes
  docs/link       a stored link document (tag ZQNA)
  docs/readme.txt plain text, not a document: spans of it are refused
"""

import os
import sys

GUIDE_SIZE = 20012
BOUNDARY = 8192


def _pattern(length, seed):
    # Every byte value turns up, NUL, CR and LF included.
    return bytes((i * 7 + seed) % 256 for i in range(length))


def _guide():
    data = bytearray(b"LAM\x00\r\n\x1a\n" + b"WXRB" + _pattern(GUIDE_SIZE - 12, 3))
    # The bytes a text-mode or line-end-minded server would damage, right
    # where the read buffer changes from the work buffer to the heap.
    data[BOUNDARY - 4:BOUNDARY + 4] = b"\r\n\x00\n\r\x00\r\n"
    return bytes(data)


SAMPLES = {
    "docs/guide": _guide(),
    "docs/notes": b"LAM\x00\x00\x00\x00\x01ZQN2" + _pattern(288, 11),
    "docs/link": b"[folia] ZQNA\nhttp://example.org/cgi-bin/folia.cgi/docs/guide\n",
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
