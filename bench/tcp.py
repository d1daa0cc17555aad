"""Requests a second on one kept connection to a responder over 127.0.0.1
TCP against the same over its unix socket, one client, spans of several
sizes: what a responder on another host costs in its own path."""

import statistics
import subprocess
import sys

from harness import fastcgi_client
from workload import DOCUMENT, MIB, OCTET_HEADER, cgi_environment, check_fastcgi_reply

# The spans measured: one record, the work buffer's size, a reply of
# several records, and the kept span buffer's size.
SPANS = (100, 8192, 20000, 1 * MIB)
# Requests multiplexed on the connection, as many as a responder carries at
# once (FCGI_MAX_REQS), in one write; and the spans they are measured for.
MULTIPLEXED = 8
MULTIPLEXED_SPANS = (100, 8192)


def span_name(size):
    return f"{size // MIB} MiB" if size >= MIB and size % MIB == 0 else f"{size:,} bytes"


def rate(client, where, parameters, seconds, length, multiplex=1):
    """Requests a second of fastcgi_rate against `where`, `multiplex` at
    once, its replies' length checked."""
    at_once = [f"--multiplex={multiplex}"] if multiplex > 1 else []
    result = subprocess.run([client, str(seconds), where, *at_once, *[f"{k}={v}" for k, v in parameters.items()]],
                            capture_output=True, text=True, timeout=seconds + 60)
    fields = result.stdout.split()
    if result.returncode != 0 or len(fields) != 2 or int(fields[1]) != length:
        sys.exit(f"bench: fastcgi_rate against {where} failed: {result.stdout!r} {result.stderr!r}")
    return float(fields[0])


def measure(options, docroot, document, settings):
    """For each span, the median requests a second over the rounds on each
    socket, the rounds alternating which goes first."""
    rows = []
    unix = fastcgi_client.Responder(options.static, docroot)
    tcp = fastcgi_client.Responder(options.static, docroot, address=("127.0.0.1", 0))
    try:
        for size, multiplex in [(size, 1) for size in SPANS] + [(size, MULTIPLEXED) for size in MULTIPLEXED_SPANS]:
            suffix = f";bytes=0-{size - 1}"
            parameters = cgi_environment(docroot, suffix)
            wanted = OCTET_HEADER + document[:size]
            for started in (unix, tcp):
                check_fastcgi_reply(started, parameters, wanted, f"span of {span_name(size)}")
            figures = {"unix": [], "tcp": []}
            for number in range(settings["rounds"]):
                order = [("unix", unix.path), ("tcp", f"127.0.0.1:{tcp.address[1]}")]
                for name, where in order if number % 2 == 0 else reversed(order):
                    figures[name].append(rate(options.fastcgi_rate, where, parameters, settings["seconds"],
                                              len(wanted), multiplex))
            row = {"span": size, "multiplex": multiplex, "unix": statistics.median(figures["unix"]),
                   "tcp": statistics.median(figures["tcp"])}
            row["ratio"] = row["tcp"] / row["unix"]
            print(f"  span of {span_name(size)}, {multiplex} at once: unix {row['unix']:,.0f}/s, "
                  f"TCP {row['tcp']:,.0f}/s, {row['ratio']:.2f}", flush=True)
            rows.append(row)
    finally:
        unix.remove()
        tcp.remove()
    return rows


def worst(rows, multiplex=1):
    """The row of the lowest ratio among those of `multiplex` requests at
    once (a run before the multiplexed rows has none of its own key)."""
    return min((r for r in rows if r.get("multiplex", 1) == multiplex), key=lambda r: r["ratio"])


def tables(rows, settings):
    lines = [
        "",
        f"### One kept connection over TCP against the unix socket (median of {settings['rounds']} rounds)",
        "",
        "| span | requests at once | unix socket, requests/s | 127.0.0.1 TCP, requests/s | ratio |",
        "|---|---:|---:|---:|---:|",
    ]
    lines += [f"| {span_name(r['span'])} | {r.get('multiplex', 1)} | {r['unix']:,.0f} | {r['tcp']:,.0f} | "
              f"{r['ratio']:.2f} |" for r in rows]
    return lines


def method(rows, settings):
    return [
        "- **TCP against the unix socket**: `bench/fastcgi_rate.c`, a FastCGI client in C, sends requests one "
        "after another on one kept connection (`FCGI_KEEP_CONN`, TCP_NODELAY on its side, as web servers set "
        f"it), each after the last one's END_REQUEST, for {settings['seconds']} s a round, to one responder on "
        "its unix socket and one on 127.0.0.1 TCP, rounds alternating which goes first; every reply's length "
        "is checked, and the first reply of each whole. The rows of 8 at once send 8 requests (ids 1 to 8) "
        "in one write and the next 8 once all have ended: requests multiplexed on the connection."
    ]
