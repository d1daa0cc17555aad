#!/usr/bin/env python3
"""HAProxy balancing over responders on three hosts, with its health checks.

    run_haproxy_hosts.py --program build/folia.cgi [--case kill|gone]
                         [--requests 10000] [--clients 32] [--seed N]

The site is the shipped deploy/haproxy/folia-cgi-hosts.cfg with its
addresses, port and document root replaced. Three responder hosts stand on
127.0.0.2, 127.0.0.3 and 127.0.0.4, each started as the file's comment says
(as in the nginx upstream suite); all read the same document folder, as
hosts read shared storage mounted at one path. HAProxy's counters and the
servers' states come from its stats socket.

With --case kill (the default) the load suite's mixed requests run, every
body checked; a third into them the first host's process manager and
responders get SIGKILL, as in a crash. No request may fail: HAProxy sends
again, to another host, a request that the dead host left without a byte,
and its health checks must take the host out within OUT_SECONDS of its
death. After the load the host is started again, and must be back within
OUT_SECONDS of its start.

With --case gone the third host sees an empty document folder (a mount
namespace of its own, so root only): its health check, the size of the
document the site names, is a 599, and HAProxy must take it out; then
every request must be answered right, by the other two.

A missing haproxy, spawn-fcgi or multiwatch is a skip (exit 77), except
under CI=true.
"""

import argparse
import os
import signal
import struct
import sys
import tempfile
import threading
import time

from harness import mixed_load, servers
from harness.lacking import unavailable
from harness.scenario import Findings

# The script's own folder is on the path as Python runs a script.
from run_upstream import RESPONDERS_PER_HOST, WEB_SERVER, end_run, host_responders, lacking_addresses, start_host

SITE = os.path.join(servers.DEPLOY, "haproxy", "folia-cgi-hosts.cfg")
SHIPPED_HOSTS = ("192.0.2.11:9000", "192.0.2.12:9000", "192.0.2.13:9000")
HOSTS = ("127.0.0.2", "127.0.0.3", "127.0.0.4")
# The document the shipped health check asks the size of.
CHECKED = "index"
NEEDS = {"haproxy": "haproxy", "spawn-fcgi": "spawn-fcgi", "multiwatch": "multiwatch"}
# A host is out after two failed checks a second apart, and back after two
# good ones: about 2 s, here with one check's time to spare on a busy
# machine.
OUT_SECONDS = 3
POLL_SECONDS = 0.05


def site_text(docroot, port, upstreams):
    """The shipped site with the test's addresses in place of its own, and
    loopback only."""
    with open(SITE) as f:
        text = f.read()
    replacements = [*zip(SHIPPED_HOSTS, upstreams),
                    ("    bind :80\n    bind [::]:80 v6only\n", f"    bind {WEB_SERVER}:{port}\n"),
                    ("docroot /srv/lamina", f"docroot {docroot}"),
                    (f"uri /cgi-bin/folia.cgi/{CHECKED};size", f"uri {servers.SCRIPT_NAME}/{CHECKED};size")]
    for shipped, ours in replacements:
        if shipped not in text:
            raise RuntimeError(f"{SITE} no longer holds {shipped!r}")
        text = text.replace(shipped, ours)
    return text


def states(server):
    """Each host's state as HAProxy's checks see it ("UP", "DOWN", ...)."""
    stats = servers.haproxy_stats(server)
    return {name: stats[("folia_cgi", name)]["status"] for name in ("host1", "host2", "host3")}


def wait_state(server, host, wanted, seconds):
    """Seconds until `host` is in state `wanted` (a prefix: "UP" also takes
    "UP 1/2"), or None if it is not within `seconds`."""
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        if states(server)[host].split(" ")[0] == wanted:
            return time.monotonic() - began
        time.sleep(POLL_SECONDS)
    return None


def spread(server):
    """Requests each host has answered, from HAProxy's counters."""
    stats = servers.haproxy_stats(server)
    return {name: int(stats[("folia_cgi", name)]["stot"]) for name in ("host1", "host2", "host3")}


def killed_under_load(args, server, hosts, start_again, documents):
    failed = []
    plans = mixed_load.plan_requests(args.requests, documents, args.seed)
    killed = {}

    def watch():
        killed["out"] = wait_state(server, "host1", "DOWN", 60)

    def kill_first_host():
        os.killpg(hosts[0].pid, signal.SIGKILL)
        killed["at"] = time.monotonic()
        threading.Thread(target=watch, daemon=True).start()
        print("killed host1 during the load", flush=True)

    outcomes, faults, elapsed = mixed_load.run_clients(server, plans, documents, args.clients, args.seconds,
                                                       kill_first_host)
    sent = args.requests - outcomes["not sent: time limit"]
    print(f"{sent} requests in {elapsed:.1f} s: {sent / elapsed:.0f} requests per second")
    for kind, count in sorted(outcomes.items()):
        print(f"    {count:6d}  {kind}")
    for fault in faults:
        print(f"  a request that the kill cost: {fault}")
    if faults:
        failed.append(f"{len(faults)} requests wrong or lost")
    if outcomes["not sent: time limit"]:
        failed.append(f"{outcomes['not sent: time limit']} requests not sent within {args.seconds:.0f} s")
    deadline = time.monotonic() + OUT_SECONDS * 2
    while "out" not in killed and time.monotonic() < deadline:
        time.sleep(POLL_SECONDS)
    out = killed.get("out")
    print(f"host1 out {out:.2f} s after its death" if out is not None else "host1 never out")
    if out is None or out > OUT_SECONDS:
        failed.append(f"host1 out after {out} s, not within {OUT_SECONDS} s")
    answered = spread(server)
    print(f"answered by each host: {answered}")
    if min(answered.values()) == 0:
        failed.append("HAProxy did not spread the requests over the three hosts")

    hosts[0] = start_again()
    back = wait_state(server, "host1", "UP", OUT_SECONDS * 2)
    print(f"host1 back {back:.2f} s after its start" if back is not None else "host1 never back")
    if back is None or back > OUT_SECONDS:
        failed.append(f"host1 back after {back} s, not within {OUT_SECONDS} s")
    return failed


def gone_document(args, server, documents):
    failed = []
    out = wait_state(server, "host3", "DOWN", OUT_SECONDS * 4)
    print(f"host3, whose document is gone, out after {out:.2f} s" if out is not None else "host3 never out")
    if out is None:
        return [f"host3 not taken out: {states(server)}"]
    if states(server)["host1"] != "UP" or states(server)["host2"] != "UP":
        failed.append(f"the other hosts are not up: {states(server)}")
    before = spread(server)["host3"]
    plans = mixed_load.plan_requests(args.requests, documents, args.seed)
    outcomes, faults, elapsed = mixed_load.run_clients(server, plans, documents, args.clients, args.seconds)
    print(f"{args.requests} requests in {elapsed:.1f} s: {args.requests / elapsed:.0f} requests per second; "
          f"answered by each host: {spread(server)}")
    for fault in faults[:10]:
        print(f"  wrong: {fault}")
    if faults:
        failed.append(f"{len(faults)} requests wrong or lost beside a host taken out")
    if spread(server)["host3"] != before:
        failed.append("host3 was sent requests after it was taken out")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--case", choices=("kill", "gone"), default="kill",
                        help="a host killed under load (kill) or a host whose document is gone (gone)")
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=300, help="time limit for sending the requests")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()

    lacking = {command: package for command, package in NEEDS.items() if not servers.which(command)}
    if args.case == "gone":
        lacking.update({command: "util-linux" for command in ("unshare", "mount") if not servers.which(command)})
    if lacking:
        return unavailable(f"HAProxy over TCP responders needs what is not installed (no {', '.join(lacking)})",
                           lacking.values())
    if args.case == "gone" and not servers.is_root():
        return unavailable("a host with a document folder of its own needs a mount namespace: root only")
    status = lacking_addresses((WEB_SERVER, *HOSTS))
    if status is not None:
        return status

    print(f"HAProxy over responders on {', '.join(HOSTS)}: {args.case}, {args.requests} requests from "
          f"{args.clients} clients, seed {args.seed}")
    findings = Findings(f"HAProxy over hosts ({args.case})")
    docroot = tempfile.mkdtemp(prefix="folia-haproxy-docs-")
    folder = tempfile.mkdtemp(prefix="folia-haproxy-hosts-")
    processes = []
    try:
        os.chmod(docroot, 0o755)
        os.chmod(folder, 0o755)
        documents = mixed_load.make_documents(docroot, args.seed)
        servers._write(os.path.join(docroot, CHECKED), "the health check's document\n")
        os.chmod(os.path.join(docroot, CHECKED), 0o644)
        empty = os.path.join(folder, "empty")
        os.mkdir(empty)
        program = servers.copy_program(folder, args.program)
        ports = [servers.free_port(host) for host in HOSTS]

        def start(index):
            host, port = HOSTS[index], ports[index]
            if args.case == "gone" and index == 2:
                # Started by hand, its command is spawn-fcgi's; here it runs
                # where the document folder is empty.
                process = start_host(folder, host, port, program, wrap=["unshare", "--mount", "--propagation",
                                                                        "private", "sh", "-c",
                                                                        'mount --bind "$0" "$1" && shift && exec "$@"',
                                                                        empty, docroot])
            else:
                process = start_host(folder, host, port, program)
            processes.append(process)
            if len(host_responders(process)) != RESPONDERS_PER_HOST:
                raise RuntimeError(f"the responders on {host} did not start")
            return process

        hosts = [start(index) for index in range(3)]
        port = servers.free_port(WEB_SERVER)
        upstreams = [f"{host}:{p}" for host, p in zip(HOSTS, ports)]
        conf = os.path.join(folder, "haproxy.cfg")
        servers._write(conf, servers.haproxy_config(folder, site_text(docroot, port, upstreams)))
        haproxy = servers._popen(["haproxy", "-db", "-f", conf], folder, "haproxy.out")
        processes.append(haproxy)
        server = servers.Server("haproxy", port, folder, docroot, program,
                                [os.path.join(folder, name) for name in
                                 ("haproxy.out", *(f"responders-{h}.out" for h in HOSTS))])
        server.sessions = [haproxy.pid]
        failure = servers._wait_listening(port, [haproxy, *hosts])
        if failure:
            raise RuntimeError(f"haproxy did not start: {failure}\n{server.log_text()}")
        reply = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
        findings.check("the first request is answered",
                       [] if (reply.status, reply.body) == (200, struct.pack("<I", len(documents["docs/guide"])))
                       else [f"it got {reply.status} {reply.body[:100]!r}"])

        if args.case == "kill":
            findings.check("the hosts are up", [] if wait_state(server, "host1", "UP", OUT_SECONDS) is not None
                           else [f"they are {states(server)}"])
            findings.check("a host killed under load: no request lost; out, and back after its restart, in time",
                           killed_under_load(args, server, hosts, lambda: start(0), documents))
        else:
            findings.check("a host whose checked document is gone is taken out; the others answer every request",
                           gone_document(args, server, documents))
        if not findings.ok():
            print(server.log_text())
    finally:
        left = end_run(processes, docroot, folder)
    findings.check("no process left after the run", left)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
