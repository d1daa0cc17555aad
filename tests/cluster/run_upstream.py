#!/usr/bin/env python3
"""nginx balancing over responders on two hosts, one of them stopped under load.

    run_upstream.py --program build/folia.cgi [--stop kill|term|held|cut|unreachable]
                    [--requests 10000] [--clients 32] [--seed N]

The site is the shipped deploy/nginx/folia-cgi-upstream.conf with its
addresses, port and document root replaced. Two responder hosts stand on
127.0.0.2 and 127.0.0.3, each started as the file's comment says (spawn-fcgi
on a TCP port, multiwatch with two responders, FCGI_WEB_SERVER_ADDRS naming
nginx's address, 127.0.0.1); both read the same document folder, as hosts
read shared storage mounted at one path.

Before the load, a connection from 127.0.0.4 to a responder is refused and
the responders live on. Then the load suite's mixed requests run, every
body checked; a third into them the first host is stopped: with --stop kill
(the default) its process manager and its responders get SIGKILL, as in a
crash, and at most the requests they held (one each) may be lost; with --stop term its
process manager gets SIGTERM and ends its responders, which end after the
requests in progress, and nothing may be lost.
Every other request must be answered right, by the second host once nginx
has seen the first one fail; nginx's access log tells which host answered
each request and which requests it moved to the other. The second host's
responders must be the same processes at the end.

With --stop unreachable the site's first server is an address that never
answers a connection: the first request must wait the site's connect
timeout and then be answered by the other host, the next ones at once.

With --stop held there is no load: one request is held by a responder,
stopped as it opens the document, and that responder gets SIGKILL before it
has written a byte. nginx must move the request to the other host, whose
reply the reader must get whole. With --stop cut the responder dies in the
middle of its body: nginx must keep the request where it was, and the
reader gets what tests/harness/held.py records for nginx.

A missing nginx, spawn-fcgi or multiwatch is a skip (exit 77), except under
CI=true.
"""

import argparse
import collections
import concurrent.futures
import contextlib
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time

from harness import fastcgi_client as fcgi
from harness import held, mixed_load, servers
from harness.lacking import unavailable
from harness.processes import holds_connection, members_when, open_descriptors, session_members, wait_until_gone
from harness.scenario import Findings

SITE = os.path.join(servers.DEPLOY, "nginx", "folia-cgi-upstream.conf")
# The site's fastcgi_connect_timeout, in seconds.
CONNECT_TIMEOUT = 2
# The shipped file's placeholders: the responder hosts, the site's port and
# name, the document root.
SHIPPED_HOSTS = ("192.0.2.11:9000", "192.0.2.12:9000")
WEB_SERVER = "127.0.0.1"
HOSTS = ("127.0.0.2", "127.0.0.3")
OTHER_HOST = "127.0.0.4"
# A host that never answers a connection: a listening socket whose queue is
# full, so that the kernel drops every further connection request.
SILENT_HOST = "127.0.0.5"
RESPONDERS_PER_HOST = 2
NEEDS = {"nginx": "nginx", "spawn-fcgi": "spawn-fcgi", "multiwatch": "multiwatch"}
# One access log line a request: the upstreams nginx tried, in order, and
# their statuses.
LOG_FORMAT = "$status|$upstream_addr|$upstream_status|$request_uri"


def site_text(docroot, port, upstreams):
    """The shipped site with the test's addresses in place of its own."""
    with open(SITE) as f:
        text = f.read()
    for shipped, ours in zip(SHIPPED_HOSTS, upstreams):
        if shipped not in text:
            raise RuntimeError(f"{SITE} no longer names {shipped}")
        text = text.replace(shipped, ours)
    # Loopback only: the site's IPv6 listener on every address goes.
    for shipped, ours in (("listen [::]:80;", ""), ("listen 80;", f"listen {WEB_SERVER}:{port};"),
                          ("server_name lamina.example.org;", f"server_name {servers.HOST};"),
                          ("root /srv/lamina;", f"root {docroot};")):
        if shipped not in text:
            raise RuntimeError(f"{SITE} no longer holds {shipped!r}")
        text = text.replace(shipped, ours)
    return text


def start_host(folder, host, port, program, wrap=()):
    """One responder host as the site's comment starts it; the process
    (spawn-fcgi, which becomes multiwatch) leads a session of its own.
    `wrap` is a command that execs the rest of its arguments."""
    owner = ["-u", servers.RUN_USER, "-g", servers.RUN_USER] if servers.is_root() else []
    command = [*wrap, "spawn-fcgi", "-a", host, "-p", str(port), *owner, "-n", "--",
               servers.which("multiwatch"), "-f", str(RESPONDERS_PER_HOST), "--", program]
    return servers._popen(command, folder, f"responders-{host}.out", servers.tool_env(FCGI_WEB_SERVER_ADDRS=WEB_SERVER))


def host_responders(process, seconds=servers.START_SECONDS):
    """The host's responders, once all of them run (or the time is up)."""
    return sorted(members_when([process.pid], "folia.cgi", RESPONDERS_PER_HOST, seconds))


def refused_from_elsewhere(host, port, docroot):
    """The faults of a size request to `host` from OTHER_HOST: it must get
    its connection closed without a byte."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.settimeout(servers.REQUEST_SECONDS)
        sock.bind((OTHER_HOST, 0))
        sock.connect((host, port))
        with contextlib.suppress(BrokenPipeError, ConnectionResetError):
            sock.sendall(fcgi.request_bytes({"PATH_TRANSLATED": f"{docroot}/docs/guide;size",
                                             "PATH_INFO": "/docs/guide;size", "SERVER_NAME": servers.HOST,
                                             "SERVER_PORT": "80", "SCRIPT_NAME": servers.SCRIPT_NAME}))
        data = fcgi.read_to_end(sock, servers.REQUEST_SECONDS)
    return [f"a connection from {OTHER_HOST} got {len(data)} bytes: {data[:80]!r}"] if data else []


def upstream_log(folder, count):
    """(status, upstreams tried, their statuses) of each request for the
    program in nginx's access log, once it holds `count` of them (nginx
    writes a line after its reply) or a bounded time has passed."""
    deadline = time.monotonic() + mixed_load.SETTLE_SECONDS
    while True:
        entries = []
        with open(os.path.join(folder, "access.log")) as f:
            for line in f:
                status, addresses, statuses, target = line.rstrip("\n").split("|", 3)
                if target.startswith(servers.SCRIPT_NAME):
                    entries.append((status, addresses.split(", "), statuses.split(", ")))
        if len(entries) >= count or time.monotonic() > deadline:
            return entries
        time.sleep(0.05)


def stop_under_load(args, server, hosts, started, upstreams, documents):
    """The load with the first host stopped a third into it; the faults."""
    failed = []
    folder = server.folder
    plans = mixed_load.plan_requests(args.requests, documents, args.seed)
    busy = []

    def stop_first_host():
        # When one of its responders holds a request, if one does
        # within a moment.
        deadline = time.monotonic() + 0.5
        while not busy and time.monotonic() < deadline:
            busy.extend(pid for pid in started[0] if holds_connection(open_descriptors(pid)))
        # A crash takes every process at once; a stop, as the init script and
        # the systemd unit (KillMode=mixed) make it, signals the process
        # manager, which ends its responders and starts no new one.
        if args.stop == "kill":
            os.killpg(hosts[0].pid, signal.SIGKILL)
        else:
            os.kill(hosts[0].pid, signal.SIGTERM)
        print(f"stopped {upstreams[0]} by {args.stop} during the load; {len(busy)} of its responders held "
              "a request", flush=True)

    outcomes, faults, elapsed = mixed_load.run_clients(server, plans, documents, args.clients, args.seconds,
                                                       stop_first_host)
    sent = args.requests - outcomes["not sent: time limit"]
    print(f"{sent} requests in {elapsed:.1f} s: {sent / elapsed:.0f} requests per second")
    for kind, count in sorted(outcomes.items()):
        print(f"    {count:6d}  {kind}")
    for fault in faults:
        print(f"  a request that the stop cost: {fault}")
    # Each responder holds one request at most.
    allowed = RESPONDERS_PER_HOST if args.stop == "kill" else 0
    if len(faults) > allowed:
        failed.append(f"{len(faults)} requests wrong or lost, more than the {allowed} that the stopped host "
                      "could hold")
    if outcomes["not sent: time limit"]:
        failed.append(f"{outcomes['not sent: time limit']} requests not sent within {args.seconds:.0f} s")

    # Which host answered: both before the stop, the second alone after
    # nginx's first failed try of the first host.
    entries = upstream_log(folder, sent)
    answered = collections.Counter(tried[-1] for _, tried, _ in entries)
    moved = [(status, tried, statuses) for status, tried, statuses in entries if len(tried) > 1]
    first_failure = next((i for i, (_, tried, statuses) in enumerate(entries)
                          if tried[0] == upstreams[0] and statuses[0] in ("502", "504", "-")), None)
    print(f"answered by {upstreams[0]}: {answered[upstreams[0]]}, by {upstreams[1]}: {answered[upstreams[1]]}; "
          f"{len(moved)} moved from one host to the other")
    for status, tried, statuses in moved[:5]:
        print(f"    {status}: tried {', '.join(tried)} with {', '.join(statuses)}")
    if len(entries) != sent:
        failed.append(f"the access log holds {len(entries)} requests for the program, {sent} were sent")
    if not answered[upstreams[0]] or not answered[upstreams[1]]:
        failed.append("nginx did not spread the requests over both hosts before the stop")
    if first_failure is not None:
        late = [tried for _, tried, _ in entries[first_failure + 1:] if tried[-1] == upstreams[0]]
        if late:
            failed.append(f"{len(late)} requests answered by the stopped host after its first failure")

    after = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
    if (after.status, after.body) != (200, struct.pack("<I", len(documents["docs/guide"]))):
        failed.append(f"after the load nginx answers {after.status} {after.body[:100]!r}")
    if session_members(hosts[0].pid):
        failed.append(f"processes of the stopped host are left: {session_members(hosts[0].pid)}")
    ended = host_responders(hosts[1], 0)
    if ended != started[1]:
        failed.append(f"the second host's responders: {started[1]} at the start, {ended} at the end")
    with open(os.path.join(folder, "error.log")) as f:
        upstream_errors = collections.Counter(
            line.split("] ", 1)[-1].split(" while ")[0].split(", client")[0].split("*", 1)[-1].split(" ", 1)[-1]
            for line in f if "upstream" in line and "[error]" in line)
    for text, count in upstream_errors.most_common():
        print(f"  nginx error log, {count}x: {text}")
    if failed:
        print(server.log_text())
    return failed


def held_request(server, started, documents):
    """One request whose responder is killed before it writes a byte (held
    as the killed-request suite holds it): nginx must move it to the other
    host, and the reader get that host's reply whole."""
    everyone = started[0] + started[1]
    target = "docs/guide;bytes=0-15"
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        reading, first, faults = held.held_at_open(
            everyone, lambda: pool.submit(server.get, f"{servers.SCRIPT_NAME}/{target}"))
        if first is None:
            return faults
        os.kill(int(first), signal.SIGKILL)
        reply = reading.result(servers.REQUEST_SECONDS)
    expected = (200, "application/octet-stream", documents["docs/guide"][:16])
    seen = (reply.status, reply.headers.get("content-type"), reply.body)
    print(f"the reader of the killed responder's request got {reply.status} {reply.reason!r} {reply.body!r}")
    if seen != expected:
        faults.append(f"the reader got {seen}, not the other host's {expected}")
    entries = upstream_log(server.folder, 1)
    tried = entries[-1] if entries else None
    print(f"nginx's access log: {tried}")
    if not tried or len(set(tried[1])) != 2 or tried[2] != ["502", "200"]:
        faults.append(f"nginx's access log has {tried}, not one try of each host with 502, then 200")
    return faults


def cut_reply(server, started, docroot):
    """A responder killed with its header and part of its body sent (as the
    killed-request suite forces it): nginx cannot move the request, and the
    reader gets what nginx gives a cut reply under one server (the part
    that came, without the last chunk)."""
    large = held.make_large_document(docroot)
    victim, faults = held.killed_during_body(server, started[0] + started[1], large)
    entries = upstream_log(server.folder, 1)
    print(f"nginx's access log: {entries}")
    if victim is not None and (len(entries) != 1 or len(entries[0][1]) != 1):
        faults.append(f"nginx's access log has {entries}, not one try of one host")
    return faults


def silent_listener():
    """A listening socket on SILENT_HOST that takes no more connections,
    and the connections that fill it."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((SILENT_HOST, 0))
    listener.listen(0)
    filling = []
    for _ in range(2):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        with contextlib.suppress(BlockingIOError):
            sock.connect(listener.getsockname())
        filling.append(sock)
    time.sleep(0.2)
    return [listener, *filling]


def unreachable_host(server, upstreams, documents):
    """The first host in the site never answers: the first request waits
    the site's fastcgi_connect_timeout, then goes to the other host; the
    next ones go there at once while the first is marked down."""
    faults = []
    expected = (200, struct.pack("<I", len(documents["docs/guide"])))
    for number in range(3):
        began = time.monotonic()
        try:
            reply = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
        except OSError as error:
            faults.append(f"request {number + 1}: {error} after {time.monotonic() - began:.1f} s")
            continue
        took = time.monotonic() - began
        print(f"request {number + 1}: {reply.status} after {took:.1f} s")
        if (reply.status, reply.body) != expected:
            faults.append(f"request {number + 1} got {reply.status} {reply.body[:100]!r}")
        if took > (CONNECT_TIMEOUT + 3 if number == 0 else 1):
            faults.append(f"request {number + 1} took {took:.1f} s")
    entries = upstream_log(server.folder, 3)
    print(f"nginx's access log: {entries}")
    if [entry[1:] for entry in entries] != [(upstreams, ["504", "200"]), ([upstreams[1]], ["200"]),
                                            ([upstreams[1]], ["200"])]:
        faults.append(f"nginx's access log has {entries}")
    return faults


def lacking_addresses(addresses):
    """The suite's exit status when one of the loopback `addresses` that
    stand for hosts cannot be bound here (a skip, or a failure under
    CI=true); None when all can."""
    for address in addresses:
        try:
            servers.free_port(address)
        except OSError as error:
            return unavailable(f"no loopback address {address} here: {error.strerror}")
    return None


def end_run(processes, docroot, folder):
    """Stops the run's processes (the last started first) and removes its
    folders, folder kept with FOLIA_KEEP_SERVER_FOLDER=1; the processes left
    after their stop, as faults."""
    for process in reversed(processes):
        servers._stop(process)
    shutil.rmtree(docroot, ignore_errors=True)
    if os.environ.get("FOLIA_KEEP_SERVER_FOLDER"):
        print(f"kept {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)
    faults = []
    for process in processes:
        left = wait_until_gone(process.pid)
        if left:
            faults.append(f"processes of {process.args[0]} left after its stop: " + ", ".join(left))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--stop", choices=("kill", "term", "held", "cut", "unreachable"), default="kill",
                        help="how the first host is stopped under load (kill, term); without load, one responder "
                             "killed while it holds a request, before its reply (held) or during its body (cut), "
                             "or a first host that never answers (unreachable)")
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=300, help="time limit for sending the requests")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()

    # A held request is held through strace.
    needs = dict(NEEDS, **({"strace": "strace"} if args.stop == "held" else {}))
    lacking = {command: package for command, package in needs.items() if not servers.which(command)}
    if lacking:
        return unavailable(f"nginx over TCP responders needs what is not installed (no {', '.join(lacking)})",
                           lacking.values())
    status = lacking_addresses((WEB_SERVER, *HOSTS, OTHER_HOST, SILENT_HOST))
    if status is not None:
        return status

    if args.stop in ("held", "cut", "unreachable"):
        print(f"nginx over responders on {' and '.join(HOSTS)}: {args.stop}")
    else:
        print(f"nginx over responders on {' and '.join(HOSTS)}: {args.requests} requests from {args.clients} "
              f"clients, the first host stopped by {args.stop}, seed {args.seed}")
    findings = Findings(f"nginx upstream ({args.stop})")
    docroot = tempfile.mkdtemp(prefix="folia-upstream-docs-")
    folder = tempfile.mkdtemp(prefix="folia-upstream-")
    processes = []
    try:
        os.chmod(docroot, 0o755)
        os.chmod(folder, 0o755)
        documents = mixed_load.make_documents(docroot, args.seed)
        program = servers.copy_program(folder, args.program)

        ports = [servers.free_port(host) for host in HOSTS]
        upstreams = [f"{host}:{port}" for host, port in zip(HOSTS, ports)]
        hosts = [start_host(folder, host, port, program) for host, port in zip(HOSTS, ports)]
        processes.extend(hosts)
        started = [host_responders(host) for host in hosts]
        for upstream, pids in zip(upstreams, started):
            if len(pids) != RESPONDERS_PER_HOST:
                raise RuntimeError(f"{len(pids)} responders on {upstream}, not {RESPONDERS_PER_HOST}")

        port = servers.free_port(WEB_SERVER)
        silent = None
        if args.stop == "unreachable":
            silent = silent_listener()
            upstreams = [f"{SILENT_HOST}:{silent[0].getsockname()[1]}", upstreams[1]]
        servers._write(os.path.join(folder, "folia-cgi-upstream.conf"), site_text(docroot, port, upstreams))
        command = servers.nginx_command(folder, f"    include {folder}/folia-cgi-upstream.conf;",
                                        log_format=LOG_FORMAT)
        nginx = servers._popen(command, folder, "nginx.out")
        processes.append(nginx)
        server = servers.Server("nginx", port, folder, docroot, program,
                                [os.path.join(folder, name) for name in
                                 ("error.log", "nginx.out", *(f"responders-{h}.out" for h in HOSTS))])
        server.sessions = [nginx.pid]
        failure = servers._wait_listening(port, [nginx, *hosts])
        if failure:
            raise RuntimeError(f"nginx did not start: {failure}\n{server.log_text()}")

        faults = refused_from_elsewhere(HOSTS[0], ports[0], docroot)
        if host_responders(hosts[0], 0) != started[0]:
            faults.append(f"responders {started[0]} before the refusal, {host_responders(hosts[0], 0)} after")
        refusal = f"folia.cgi: FastCGI connection from {OTHER_HOST} refused: not in FCGI_WEB_SERVER_ADDRS"
        deadline = time.monotonic() + servers.STOP_SECONDS
        while refusal not in server.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        if refusal not in server.log_text():
            faults.append(f"the first host's log lacks {refusal!r}")
        findings.check(f"a connection from {OTHER_HOST} is refused, the responders live on", faults)

        if args.stop == "held":
            findings.check("a request held by a responder killed before its reply moves to the other host",
                           held_request(server, started, documents))
        elif args.stop == "cut":
            findings.check("a reply cut by a responder killed in its body stays cut, on its host",
                           cut_reply(server, started, docroot))
        elif args.stop == "unreachable":
            findings.check("a first host that never answers is passed over after the connect timeout",
                           unreachable_host(server, upstreams, documents))
            for sock in silent:
                sock.close()
        else:
            findings.check(f"under load, the first host stopped by {args.stop}: the requests answered, "
                           "the other host's responders unchanged",
                           stop_under_load(args, server, hosts, started, upstreams, documents))
        if not findings.ok():
            print(server.log_text())
    finally:
        left = end_run(processes, docroot, folder)
    findings.check("no process left after the run", left)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
