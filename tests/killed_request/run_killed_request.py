#!/usr/bin/env python3
"""What a reader sees when the responder answering its request is killed.

    run_killed_request.py --server lighttpd|apache|nginx --program build/folia.cgi

The server runs the program in FastCGI mode from its shipped snippet
(tests/harness/servers.py). The request asks for a span of a document that
is a named pipe with no writer, so the responder that takes it waits in its
open of the document, holding the request and having written nothing. That
responder gets SIGKILL. The reader's status line and body must be what this
server is recorded to answer below, and the next request must be answered
right, by another responder or by the one started in the killed one's place.

A missing server is a skip (exit 77), except under CI=true.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import struct
import sys
import tempfile
import time

from harness import samples, servers
from harness.lacking import unavailable
from harness.processes import holds_connection, open_descriptors

PIPE = "docs/pipe"
SECONDS = 10


LIGHTTPD_PAGE = """<?xml version="1.0" encoding="iso-8859-1"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN"
         "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="en" lang="en">
 <head>
  <title>500 Internal Server Error</title>
 </head>
 <body>
  <h1>500 Internal Server Error</h1>
 </body>
</html>
"""
NGINX_PAGE = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
              "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx/VERSION</center>\r\n"
              "</body>\r\n</html>\r\n")
APACHE_PAGE = """<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">
<html><head>
<title>503 Service Unavailable</title>
</head><body>
<h1>Service Unavailable</h1>
<p>The server is temporarily unable to service your
request due to maintenance downtime or capacity
problems. Please try again later.</p>
</body></html>
"""


def page(text):
    """A server's own error page as a pattern: its version may vary."""
    return re.compile(re.escape(text.encode()).replace(b"VERSION", rb"[0-9.]+") + rb"\Z")


# What each server answers the reader whose responder was killed before it
# wrote a byte: status, reason, content type and the server's own page, as
# found on Debian 12's servers. lighttpd ("unexpected end-of-file (perhaps
# the fastcgi process died)") and nginx ("upstream prematurely closed
# connection while reading response header") see the end of the
# connection; Apache's mod_proxy_fcgi sees it reset ("AH01067: Failed to
# read FastCGI header"), since the request's last record is still unread.
# None of them tries the request again on another responder.
RECORDED = {
    "lighttpd": (500, "Internal Server Error", "text/html", page(LIGHTTPD_PAGE)),
    "nginx": (502, "Bad Gateway", "text/html", page(NGINX_PAGE)),
    "apache": (503, "Service Unavailable", "text/html; charset=iso-8859-1", page(APACHE_PAGE)),
}


def holder(server, pids):
    """The responder holding a connection, once one does."""
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        for pid in pids:
            if holds_connection(open_descriptors(pid)):
                return pid
        time.sleep(0.01)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, choices=sorted(servers.SETUPS))
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    lacking = servers.missing(args.server, "fastcgi")
    if lacking:
        return unavailable(f"{args.server} in FastCGI mode needs what is not installed (no {', '.join(lacking)})",
                           lacking.values())
    failed = []
    docroot = tempfile.mkdtemp(prefix="folia-killed-")
    try:
        os.chmod(docroot, 0o755)
        documents = samples.make_samples(docroot)
        os.mkfifo(os.path.join(docroot, PIPE), 0o644)
        os.chmod(os.path.join(docroot, PIPE), 0o644)
        with servers.start(args.server, docroot, args.program, mode="fastcgi") as server:
            started = servers.responders(server, servers.RESPONDERS[args.server])
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                reading = pool.submit(server.get, f"{servers.SCRIPT_NAME}/{PIPE};bytes=0-99")
                victim = holder(server, started)
                if victim is None:
                    failed.append("no responder took the request")
                else:
                    os.kill(int(victim), signal.SIGKILL)
                reply = reading.result(servers.REQUEST_SECONDS * 2)
            print(f"{args.server}: the reader of the killed responder's request got "
                  f"{reply.status} {reply.reason!r}, headers {reply.headers}, body {reply.body!r}")
            status, reason, content_type, body = RECORDED[args.server]
            seen = (reply.status, reply.reason, reply.headers.get("content-type"))
            if seen != (status, reason, content_type) or not body.match(reply.body):
                failed.append(f"the reader got {seen} and {reply.body!r}, not {(status, reason, content_type)} "
                              f"and {body.pattern!r}")
            after = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
            print(f"{args.server}: the next request got {after.status} {after.body!r}")
            if (after.status, after.body) != (200, struct.pack("<I", len(documents["docs/guide"]))):
                failed.append(f"the next request got {after.status} {after.body[:200]!r}")
            ended = servers.responders(server, len(started))
            print(f"{args.server}: responders {sorted(started)} before, {sorted(ended)} after")
            if victim is not None and (victim in ended or len(ended) != len(started)):
                failed.append(f"responders {sorted(started)} before, {sorted(ended)} after the kill of {victim}")
            if failed:
                print(server.log_text())
    finally:
        shutil.rmtree(docroot, ignore_errors=True)
    for fault in failed:
        print(f"FAIL {args.server}: {fault}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
