#!/usr/bin/env python3
"""What a reader sees when the responder answering its request is killed.

    run_killed_request.py --server lighttpd|apache|nginx|caddy|haproxy|h2o --program build/folia.cgi

The server runs the program in FastCGI mode from its shipped snippet
(tests/harness/servers.py). Two moments of the death are forced:

- before the reply: the responders run under strace, which stops the one
  that takes the request (SIGSTOP) as it opens the document, holding the
  request with nothing written. It gets SIGKILL; the reader's status line
  and body must be what this server is recorded to answer below.
- during the body: the reader asks for a 16 MiB span. The responders are
  stopped (SIGSTOP) while the request reaches their socket, then the server
  while one of them answers, so that the reply fills the connection and the
  responder waits for it to drain, with its header and part of its body
  sent.
  It gets SIGKILL and the server goes on; the reader's status line and the
  framing of the part it gets must be what this server is recorded to do.

After each, the next request must be answered right, and a killed responder
must have been replaced. Both ways of holding a responder, and what each
server is recorded to do with a cut body, are in tests/harness/held.py,
which the cluster suite shares.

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

from harness import samples, servers
from harness.held import WAIT, held_at_open, killed_during_body, make_large_document
from harness.lacking import unavailable
from harness.scenario import Findings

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
HAPROXY_PAGE = ("<html><body><h1>502 Bad Gateway</h1>\n"
                "The server returned an invalid or incomplete response.\n</body></html>\n")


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
# Caddy answers an empty 502, HAProxy a page of its own, and H2O a 503
# whose reason text is that of a 500. None of them tries the request again
# on another responder.
BEFORE_REPLY = {
    "lighttpd": (500, "Internal Server Error", "text/html", page(LIGHTTPD_PAGE)),
    "nginx": (502, "Bad Gateway", "text/html", page(NGINX_PAGE)),
    "apache": (503, "Service Unavailable", "text/html; charset=iso-8859-1", page(APACHE_PAGE)),
    "caddy": (502, "Bad Gateway", None, page("")),
    "haproxy": (502, "Bad Gateway", "text/html", page(HAPROXY_PAGE)),
    "h2o": (503, "Internal Server Error", "text/plain; charset=utf-8", page("Internal Server Error")),
}


def killed_before_reply(server, started):
    """The responder killed before it writes a byte, holding the request."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        reading, victim, faults = held_at_open(
            started, lambda: pool.submit(server.get, f"{servers.SCRIPT_NAME}/docs/guide;bytes=0-99"))
        if victim is not None:
            os.kill(int(victim), signal.SIGKILL)
        reply = reading.result(servers.REQUEST_SECONDS * 2)
    print(f"{server.name}: killed before the reply, the reader got {reply.status} {reply.reason!r}, "
          f"headers {reply.headers}, body {reply.body!r}")
    status, reason, content_type, body = BEFORE_REPLY[server.name]
    seen = (reply.status, reply.reason, reply.headers.get("content-type"))
    if seen != (status, reason, content_type) or not body.match(reply.body):
        faults.append(f"the reader got {seen} and {reply.body!r}, not {(status, reason, content_type)} "
                      f"and {body.pattern!r}")
    return victim, faults


def next_request(server, documents, started, victim):
    """The faults of the next request, and of the responders after a kill."""
    faults = []
    after = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
    if (after.status, after.body) != (200, struct.pack("<I", len(documents["docs/guide"]))):
        faults.append(f"the next request got {after.status} {after.body[:200]!r}")
    ended = servers.responders(server, len(started))
    if victim is not None and (victim in ended or len(ended) != len(started)):
        faults.append(f"responders {sorted(started)} before, {sorted(ended)} after the kill of {victim}")
    return faults, ended


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, choices=sorted(servers.SETUPS))
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    status = servers.unavailable_status(args.server, "fastcgi")
    if status is not None:
        return status
    if not shutil.which("strace"):
        return unavailable("holding a responder before its reply needs strace", ["strace"])
    if os.uname().machine not in WAIT:
        return unavailable(f"the numbers of epoll_wait and openat on {os.uname().machine} are not known here")
    findings = Findings(f"{args.server} killed requests")
    docroot = tempfile.mkdtemp(prefix="folia-killed-")
    try:
        os.chmod(docroot, 0o755)
        documents = samples.make_samples(docroot)
        large = make_large_document(docroot)
        with servers.start(args.server, docroot, args.program, mode="fastcgi") as server:
            responders = servers.responders(server, servers.RESPONDERS[args.server])
            for name, case in (("killed before the reply", killed_before_reply),
                               ("killed during the body", lambda s, r: killed_during_body(s, r, large))):
                victim, faults = case(server, responders)
                more, responders = next_request(server, documents, responders, victim)
                faults += more
                findings.check(f"{args.server}: {name}", faults)
            if not findings.ok():
                print(server.log_text())
    finally:
        shutil.rmtree(docroot, ignore_errors=True)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
