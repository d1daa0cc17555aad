#!/usr/bin/env python3
"""Puts folia.cgi under load behind a real web server and checks every reply.

    run_load.py --server lighttpd|apache|nginx --program build/folia.cgi
                [--requests 20000] [--clients 32] [--seconds 300] [--seed N]

The server (tests/harness/servers.py) serves a document folder made here:
the sample documents and a 3 MiB document of random bytes. A seeded mix of
link documents, sizes, spans at random offsets with lengths up to 1 MiB and
bad requests is sent from concurrent clients, one connection per request
(tests/harness/mixed_load.py). Every reply is checked whole: span bodies by digest against the file's slice,
every failure as status 599 with its message. The run fails when any reply is
wrong or missing, when the server's access log lacks a request, when a
folia.cgi process outlives the run or the server outlives its stop, or when
the server no longer answers afterwards. It prints requests per second and
the count of each outcome.

A missing server is a skip (exit 77), except under CI=true.
"""

import os
import shutil
import signal
import struct
import sys
import tempfile
import time

from harness import servers
from harness.mixed_load import SETTLE_SECONDS, make_documents, plan_requests, run_clients
from harness.processes import (connections, holds_connection, open_descriptors, pending_connections, stat_fields,
                               wait_until_gone)
from harness.scenario import Findings


def busy_responder(pids, seconds=2):
    """One of `pids` that holds a connection, answering a request, if one
    does within the time; else the first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for pid in sorted(pids):
            if holds_connection(open_descriptors(pid)):
                return pid
    return sorted(pids)[0]


# The signal of a graceful reload: the server finishes what it has accepted.
RELOAD_SIGNALS = {"lighttpd": signal.SIGUSR1, "apache": signal.SIGUSR1, "nginx": signal.SIGHUP}


def server_pid(server):
    """The server's main process: from its pid file, or, for a server run
    without one, the last process servers.py started for it."""
    for name in ("lighttpd.pid", "apache2.pid", "nginx.pid", "h2o.pid"):
        path = os.path.join(server.folder, name)
        if os.path.exists(path):
            with open(path) as f:
                return int(f.read().split()[0])
    if server.name in ("caddy", "haproxy"):
        return server.sessions[-1]
    raise RuntimeError(f"no pid file of {server.name} in {server.folder}")


def session_of(server):
    """The session that the server's processes and their CGI children share:
    servers.py starts each server as the leader of a new session."""
    fields = stat_fields(server_pid(server))
    if fields is None:
        raise RuntimeError(f"{server.name} is not running")
    return fields.session


def logged_requests(server, expected):
    """Requests for the program in the server's access log, waiting a bounded
    time for a server that writes its log late."""
    path = os.path.join(server.folder, "access.log")
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        if server.name == "haproxy":
            # HAProxy's log drops lines under load; its counters do not:
            # the requests of the program's backend.
            count = int(servers.haproxy_stats(server)[("folia_cgi", "BACKEND")]["req_tot"])
        else:
            with open(path, "rb") as f:
                count = sum(1 for line in f if servers.SCRIPT_NAME.encode() in line)
        if count >= expected or time.monotonic() > deadline:
            return count
        time.sleep(0.2)


def main():
    parser = servers.suite_arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=300, help="time limit for sending the requests")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--disrupt", choices=("none", "kill-responder", "reload"), default="none",
                        help="a third into the load, SIGKILL one responder (FastCGI mode) or reload the server "
                             "gracefully")
    args = parser.parse_args()
    if args.disrupt == "kill-responder" and args.mode != "fastcgi":
        parser.error("--disrupt kill-responder needs --mode fastcgi")

    status = servers.unavailable_status(args.server, args.mode)
    if status is not None:
        return status

    print(f"{args.server} ({args.mode}): {args.requests} requests from {args.clients} clients, seed {args.seed}")
    docroot = tempfile.mkdtemp(prefix="folia-load-")
    findings = Findings(f"{args.server} ({args.mode}) load")
    # The faults of the requests, of the program's processes, of the server.
    lost, kept_on, served = [], [], []
    try:
        documents = make_documents(docroot, args.seed)
        plans = plan_requests(args.requests, documents, args.seed)
        with servers.start(args.server, docroot, args.program, mode=args.mode) as server:
            session = session_of(server)
            started = servers.responders(server, servers.RESPONDERS[args.server]) if args.mode == "fastcgi" else {}
            killed = []
            held = []
            disruption = None
            if args.disrupt == "kill-responder":
                def disruption():
                    victim = busy_responder(started)
                    # Stopped first, so that it takes no connection between
                    # the count and its death. The web server still queues
                    # connections on its socket while it is stopped: those
                    # waiting to be accepted die with it too, so they are
                    # counted last, just before the kill.
                    os.kill(int(victim), signal.SIGSTOP)
                    accepted = len(connections(open_descriptors(victim)))
                    pending = pending_connections(victim)
                    os.kill(int(victim), signal.SIGKILL)
                    held.append(accepted + pending)
                    killed.append(victim)
                    print(f"{args.server}: killed responder {victim} during the load, holding {accepted} "
                          f"connections and {pending} waiting to be accepted", flush=True)
            elif args.disrupt == "reload":
                def disruption():
                    os.kill(server_pid(server), RELOAD_SIGNALS[args.server])
                    print(f"{args.server}: graceful reload during the load", flush=True)
            outcomes, faults, elapsed = run_clients(server, plans, documents, args.clients, args.seconds, disruption)
            sent = args.requests - outcomes["not sent: time limit"]
            print(f"{args.server}: {sent} requests in {elapsed:.1f} s: {sent / elapsed:.0f} requests per second")
            for kind, count in sorted(outcomes.items()):
                print(f"    {count:6d}  {kind}")
            if killed:
                # Only what the killed process held may fail: one request on
                # each connection it held at most, accepted or waiting in its
                # socket's queue, a reply the web server had
                # not read whole or a request not yet answered (Apache sends
                # neither again; nginx sends again a request that meets a
                # kept connection gone before any byte of its reply), and one
                # request the server sends to the dead responder's socket
                # before it has seen the death (lighttpd: "connect ...:
                # Connection refused", its 500). What their readers saw is
                # part of the record.
                for fault in faults:
                    print(f"  a request in the killed responder: {fault}")
                if len(faults) > held[0] + 1:
                    lost.append(f"{len(faults)} requests wrong or lost, more than the killed responder held "
                                  f"({held[0]} connections, accepted or waiting) and one more")
            else:
                for fault in faults[:20]:
                    print(f"  FAIL {fault}")
                if faults:
                    lost.append(f"{len(faults)} requests wrong or lost")
            if outcomes["not sent: time limit"]:
                lost.append(f"{outcomes['not sent: time limit']} requests not sent within {args.seconds:.0f} s")

            if args.mode == "cgi":
                left = wait_until_gone(session, "folia.cgi")
                if left:
                    kept_on.append("folia.cgi processes left after the run: " + ", ".join(left))
            else:
                # No failure ends a responder: the processes are the ones
                # that started, holding what they held.
                # A killed one is replaced; a reload may replace them all.
                ended = servers.responders(server, len(started))
                print(f"{args.server}: responders {', '.join(sorted(started))} at the start, "
                      f"{', '.join(sorted(ended))} at the end")
                if len(started) != servers.RESPONDERS[args.server]:
                    kept_on.append(f"{len(started)} responders ran, not {servers.RESPONDERS[args.server]}")
                if len(ended) != len(started):
                    kept_on.append(f"{len(ended)} responders at the end, not {len(started)}")
                kept = set(started) - set(killed)
                if args.disrupt != "reload" and not kept <= set(ended):
                    kept_on.append(f"responders {sorted(started)} at the start, {sorted(ended)} at the end")
                for pid in kept & set(ended):
                    if args.disrupt != "reload" and ended[pid] != started[pid]:
                        kept_on.append(f"responder {pid}'s descriptors: {started[pid]} at the start, "
                                      f"{ended[pid]} at the end")

            logged = logged_requests(server, sent)
            source = "its counters" if server.name == "haproxy" else "its access log"
            print(f"{args.server}: {logged} requests for the program in {source}")
            if logged != sent:
                served.append(f"the access log holds {logged} requests for the program, {sent} were sent")

            after = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
            if (after.status, after.body) != (200, struct.pack("<I", len(documents["docs/guide"]))):
                served.append(f"after the load the server answers {after.status} {after.body[:100]!r}")
            if lost or kept_on or served:
                print(server.log_text())
        for each in server.sessions:
            left = wait_until_gone(each)
            if left:
                served.append(f"processes of {args.server} left after its stop: " + ", ".join(left))
    finally:
        shutil.rmtree(docroot, ignore_errors=True)
    findings.check(f"{args.server}: every request answered right and in time"
                   + (", but for what the killed responder held" if args.disrupt == "kill-responder" else ""), lost)
    findings.check(f"{args.server}: " + ("no folia.cgi process left after the run" if args.mode == "cgi"
                                         else "the responders that started are those that end"), kept_on)
    findings.check(f"{args.server}: every request logged, the server answers after the load and ends whole", served)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
