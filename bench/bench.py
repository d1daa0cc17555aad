#!/usr/bin/env python3
"""What one request to folia.cgi costs, against its peers, in one run.

Each measurement is a module of its own, taken in rounds so that every ratio
compares figures of the same round; the tables give medians over the rounds:

- instructions.py: instructions from exec to exit for each kind of request,
  folia.cgi against the floor program and its other builds;
- throughput.py: requests per second and latency through lighttpd, nginx
  and Apache, in CGI mode, in FastCGI mode and against the server's own
  Range handling;
- front_ends.py: requests per second through Caddy, HAProxy and H2O from
  their shipped configurations, against each one's own Range handling;
- nginx_spans.py: 1 MiB and 16 MiB spans through nginx under each buffering
  setting of the FastCGI snippet, against nginx's own Range handling;
- responder.py: inside one responder, instructions and CPU time per request
  against a CGI process's;
- spans.py: wall time and peak memory of large spans against cat, and a
  responder's peak memory.

targets.py holds every target with the figure it compares and why;
page.py writes the page and its chart; workload.py is the request they all
send. The servers' settings (workers, responder counts, the shipped counts)
are the tests' harness's (tests/harness/servers.py).

Run through bench/run, which builds what this script is given.
"""

import argparse
import contextlib
import ctypes
import datetime
import os
import signal
import sys
import tempfile
import time

import front_ends
import instructions
import nginx_spans
import page
import responder
import spans
import tcp
import throughput
from harness import processes
from workload import DOCUMENT, DOCUMENT_SIZE, SPAN_LENGTH, make_document


def become_subreaper():
    """Makes the processes orphaned below this one its children, so that the
    run can tell at its end whether a server left one behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def end_leftovers():
    """Reaps the orphans that ended (a responder that lighttpd stopped and
    did not wait for), then ends and names any still running: once every
    server has been stopped, none should be."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    left = processes.children(os.getpid())
    if not left:
        return
    print("bench: processes left behind: " + ", ".join(
        f"{pid} ({(processes.stat_fields(pid) or ('?',))[0]})" for pid in left), file=sys.stderr)
    for pid in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    for pid in left:
        with contextlib.suppress(ChildProcessError):
            os.waitpid(pid, 0)


def arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--static", required=True)
    parser.add_argument("--dynamic", required=True)
    parser.add_argument("--cgi-only", required=True, help="the static program built with -DFOLIA_FASTCGI=OFF")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--span-clock", required=True)
    parser.add_argument("--fastcgi-clock", required=True)
    parser.add_argument("--handoff", required=True, help="the clock of a hand-off between two processes")
    parser.add_argument("--fastcgi-floor", required=True, help="the responder that does the least for a request")
    parser.add_argument("--fastcgi-rate", required=True,
                        help="the FastCGI client that counts requests a second on one kept connection")
    parser.add_argument("--peers", required=True)
    parser.add_argument("--docs", required=True)
    parser.add_argument("--notes", default=os.path.join(os.path.dirname(__file__), "notes.md"),
                        help="text appended to the page (default: bench/notes.md, if present)")
    parser.add_argument("--rounds", type=int, default=6, help="throughput rounds (default 6)")
    parser.add_argument("--seconds", type=int, default=2, help="seconds per wrk run, two runs a round (default 2)")
    parser.add_argument("--connections", type=int, default=8, help="wrk connections at 2 threads (default 8)")
    parser.add_argument("--wide-connections", type=int, default=32,
                        help="wrk connections at 4 threads (default 32)")
    parser.add_argument("--quick", action="store_true", help="few short rounds, to try the harness")
    options = parser.parse_args()
    for name in ("static", "dynamic", "cgi_only", "floor", "span_clock", "fastcgi_clock", "handoff",
                 "fastcgi_floor", "fastcgi_rate"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    return options


def main():
    options = arguments()
    settings = {"rounds": options.rounds, "seconds": options.seconds,
                "loads": [(2, options.connections), (4, options.wide_connections)],
                "instruction_rounds": 3, "span_rounds": 7, "responder_requests": 10000,
                "cpu_requests": 20000, "cgi_runs": 2000, "cpu_rounds": 5}
    if options.quick:
        settings.update(rounds=1, seconds=1, instruction_rounds=1, span_rounds=1, responder_requests=1000,
                        cpu_requests=2000, cgi_runs=200, cpu_rounds=1)
    started = datetime.datetime.now(datetime.timezone.utc)
    clock_started = time.monotonic()
    load = {"start": os.getloadavg()[0], "handoff_start": page.handoff(options.handoff)}
    print(f"load average (1 min) at the start: {load['start']:.2f}; a hand-off between two processes "
          f"{load['handoff_start']:.1f} µs", flush=True)
    become_subreaper()

    results = {}
    with tempfile.TemporaryDirectory(prefix="folia-bench-") as folder:
        # The servers read the documents as www-data when run as root.
        os.chmod(folder, 0o755)
        docroot = os.path.join(folder, "www")
        os.makedirs(docroot)
        make_document(os.path.join(docroot, DOCUMENT), DOCUMENT_SIZE)
        with open(os.path.join(docroot, DOCUMENT), "rb") as f:
            expected = f.read(SPAN_LENGTH)
        print("instructions per request", flush=True)
        results["instructions"] = instructions.measure(options, docroot, settings["instruction_rounds"])
        print("requests per second through lighttpd, nginx and Apache", flush=True)
        results["throughput"] = throughput.measure(options, docroot, expected, settings)
        print("requests per second through Caddy, HAProxy and H2O", flush=True)
        results["front_ends"] = front_ends.measure(options, docroot, expected, settings)
        print("large spans through nginx", flush=True)
        results["nginx_spans"] = nginx_spans.measure(options, docroot, settings)
        print("inside the responder", flush=True)
        results["responder"] = responder.measure(options, folder, docroot, expected, settings)
        print("large spans", flush=True)
        results["spans"] = spans.measure(options, folder, docroot, settings["span_rounds"])
        print("one kept connection over TCP and over a unix socket", flush=True)
        with open(os.path.join(docroot, DOCUMENT), "rb") as f:
            results["tcp"] = tcp.measure(options, docroot, f.read(max(tcp.SPANS)), settings)
    end_leftovers()
    load.update(end=os.getloadavg()[0], handoff_end=page.handoff(options.handoff),
                highest=max([x for name in throughput.SERVERS for x in results["throughput"][name]["load"]]
                            + [x for size in nginx_spans.SPANS for x in results["nginx_spans"][size]["load"]]))
    settings.update(load=load, minutes=(time.monotonic() - clock_started) / 60)
    print(f"load average (1 min) at the end: {load['end']:.2f}, highest at a throughput round "
          f"{load['highest']:.2f}; a hand-off {load['handoff_end']:.1f} µs; {settings['minutes']:.1f} minutes",
          flush=True)

    print()
    print("\n".join(page.results_lines(results, settings)))
    os.makedirs(options.docs, exist_ok=True)
    page.draw_chart(os.path.join(options.docs, "benchmarks.png"), results, settings)
    page.write(options, results, settings, started)
    print(f"\nwritten: {options.docs}/benchmarks.md, {options.docs}/benchmarks.png")


if __name__ == "__main__":
    main()
