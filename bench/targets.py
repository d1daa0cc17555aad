"""Every target of the run in one place: what it promises, the bound, the
figure it compares (taken from the measurements' results) and why it is
set there. Each ratio is one of figures taken in the same run."""

from dataclasses import dataclass

import instructions
import nginx_spans
import spans
import tcp
import throughput
from harness import servers
from workload import MIB

# The responder as it was before the program had a record layer of its own
# (libfcgi, one connection at a time), measured by this harness on this
# machine: the run of 2026-12-24 22:18 UTC (commit d8eabc8, the page of
# commit 69701e6), a connection per request. A figure of another run, so its
# targets hold only as far as the machine held still between the two.
LIBFCGI_CPU = 44.5e-6
LIBFCGI_INSTRUCTIONS = 15319
# The same run's CPU time per request of the shipped count of libfcgi
# responders under the servers that now keep their connections (the
# program CPU column of its nginx and Apache tables), by load.
LIBFCGI_SERVER_CPU = {
    ("nginx", (2, 8)): 50.7e-6,
    ("nginx", (4, 32)): 53.2e-6,
    ("apache", (2, 8)): 72.8e-6,
    ("apache", (4, 32)): 59.2e-6,
}


@dataclass
class Target:
    text: str  # what is promised, with {bound} where the bound is written
    bound: float
    at_most: bool  # False: at least
    figure: object  # results -> (the value compared, how the page shows it)
    why: str

    def verdict(self, results):
        value, shown = self.figure(results)
        met = value <= self.bound if self.at_most else value >= self.bound
        return self.text.format(bound=self.bound), shown, met


def _worst_instructions(results):
    row = instructions.worst(results["instructions"], "static_ratio")
    return row["static_ratio"], f"worst {row['static_ratio']:.2f}x ({row['kind']})"


def _tcp_ratio(results):
    row = tcp.worst(results["tcp"])
    return row["ratio"], f"worst {row['ratio']:.2f}x ({tcp.span_name(row['span'])})"


def _tcp_multiplexed_ratio(results):
    row = tcp.worst(results["tcp"], tcp.MULTIPLEXED)
    return row["ratio"], f"worst {row['ratio']:.2f}x ({tcp.span_name(row['span'])})"


def _worst_span_time(results):
    row = max(results["spans"], key=lambda r: r["ratio"])
    return row["ratio"], f"worst {row['ratio']:.2f}x ({row['span']})"


def _span_memory(results):
    over = max(r["folia_rss"] - r["size"] for r in results["spans"])
    return over, f"worst span + {over / MIB:.2f} MiB"


def _build_cost(results):
    row = max(results["instructions"]["rows"], key=lambda r: abs(r["build_ratio"] - 1))
    return abs(row["build_ratio"] - 1), f"worst {row['build_ratio']:.4f}x ({row['kind']})"


def _ratio(name, load, peer, reference):
    """A throughput ratio: `peer` and `reference` are row names, or
    functions of the server's results giving one."""
    def figure(results):
        rows = results["throughput"]
        value = throughput.ratio(rows, name, load, *(row(rows) if callable(row) else row for row in (peer, reference)))
        return value, f"{value:.2f}x"
    return figure


def _shipped(name):
    return lambda rows: throughput.shipped_row(rows, name)


def _responder_instructions(results):
    own = results["responder"]["kept_instructions"]["per_request"]
    return own, f"{own:,.0f} (libfcgi's {LIBFCGI_INSTRUCTIONS:,} a connection per request)"


def _responder_cpu(key):
    """A responder's CPU time per request over libfcgi's, with the floor
    responder's of the same way beside it: what no responder can go under
    with this client."""
    def figure(results):
        cpu = results["responder"]["cpu"]
        floor = cpu["floor_kept" if key == "kept" else "floor"]
        return cpu[key] / LIBFCGI_CPU, (f"{cpu[key] / LIBFCGI_CPU:.2f}x ({throughput.microseconds(cpu[key])} against "
                                        f"{throughput.microseconds(LIBFCGI_CPU)}; the floor responder "
                                        f"{throughput.microseconds(floor)}, {floor / LIBFCGI_CPU:.2f}x)")
    return figure


def _server_cpu(name, load):
    """The shipped responders' CPU time per request under server `name` at
    `load` over libfcgi's there."""
    def figure(results):
        rows = results["throughput"][name]["table"][load]
        own = next(r for r in rows if r["peer"] == throughput.shipped_row(results["throughput"], name))
        cpu = own["program_cpu"]
        libfcgi = LIBFCGI_SERVER_CPU[name, load]
        return cpu / libfcgi, (f"{cpu / libfcgi:.2f}x ({throughput.microseconds(cpu)} against "
                               f"{throughput.microseconds(libfcgi)})")
    return figure


def _responder_cpu_to_cgi(results):
    cpu = results["responder"]["cpu"]
    return cpu["responder_ratio"], (f"{cpu['responder_ratio']:.3f}x ({throughput.microseconds(cpu['responder'])} "
                                    f"against {throughput.microseconds(cpu['cgi'])})")


def _responder_memory(results):
    row = spans.size_row(results["spans"], max(spans.SIZES))
    return row["fastcgi_rss"], f"{row['fastcgi_rss'] / MIB:.1f} MiB"


def _nginx_span(size):
    def figure(results):
        value = nginx_spans.ratio(results["nginx_spans"], size, nginx_spans.BUFFERINGS[2][0])
        best = nginx_spans.best(results["nginx_spans"], size)
        return value, (f"{value:.2f}x (best: {best}, "
                       f"{nginx_spans.ratio(results['nginx_spans'], size, best):.2f}x)")
    return figure


def _responder_span(results):
    row = spans.size_row(results["spans"], 16 * MIB)
    return row["fastcgi_ratio"], f"{row['fastcgi_ratio']:.2f}x"


def targets(loads):
    """The targets of a run at `loads` (the first the narrow one), in the
    order of the page."""
    narrow, wide = loads[0], loads[-1]
    shipped = {name: servers.shipped_responders(name)[0] for name in throughput.SERVERS}
    found = [
        Target("instructions per request at most {bound}x the floor program's, every kind", 1.35, True,
               _worst_instructions,
               "a CGI request's floor is starting and ending a process; the program's own work adds a third "
               "at most"),
        Target("large spans within {bound}x the time of cat", 1.2, True, _worst_span_time,
               "a span is read whole and written in one go: little more than streaming the same bytes"),
        Target("peak memory at most the span size plus 2 MiB", 2 * MIB, True, _span_memory,
               "the reply holds the span once, and nothing else that grows with it"),
        Target("CGI instructions per request with the FastCGI mode built in within {bound:.0%} of the build "
               "without it, every kind", 0.02, True, _build_cost,
               "the responder mode costs a CGI request one check of its standard input"),
        Target("requests per second through lighttpd's mod_cgi at least {bound}x the floor program's", 0.95, False,
               _ratio("lighttpd", narrow, throughput.CGI_MODES["lighttpd"], throughput.FLOOR),
               "a server's own cost of a CGI request is the fork; folia.cgi runs as fast as a program that "
               "does nothing"),
    ]
    for load in loads:
        found += [
            Target(f"requests per second through lighttpd's mod_fastcgi, {shipped['lighttpd']} responders, at "
                   f"least {{bound:g}}x mod_cgi's, `{throughput.load_name(load)}`", 8.0, False,
                   _ratio("lighttpd", load, _shipped("lighttpd"), throughput.CGI_MODES["lighttpd"]),
                   "the responder mode takes the process start out of the request"),
            Target(f"requests per second through lighttpd's mod_fastcgi, {shipped['lighttpd']} responders, at "
                   f"least {{bound:g}}x lighttpd's own Range handling, `{throughput.load_name(load)}`", 0.24, False,
                   _ratio("lighttpd", load, _shipped("lighttpd"), throughput.range_label("lighttpd")),
                   "no worse than with libfcgi: lighttpd 1.4 opens a connection per request and keeps none, and its "
                   "one process's own cost of that bounds the rate"),
        ]
    found.append(
        Target(f"requests per second through nginx, {shipped['nginx']} responders, kept connections, at least "
               f"{{bound:g}}x one fcgiwrap process, `{throughput.load_name(narrow)}`", 25.0, False,
               _ratio("nginx", narrow, _shipped("nginx"), throughput.CGI_MODES["nginx"]),
               "fcgiwrap as Debian runs it is nginx's CGI path; a responder saves its fork and exec"))
    for load in loads:
        found.append(
            Target(f"requests per second through nginx, {shipped['nginx']} responders, kept connections, at least "
                   f"{{bound:g}}x nginx's own Range handling, `{throughput.load_name(load)}`", 0.45, False,
                   _ratio("nginx", load, _shipped("nginx"), throughput.range_label("nginx")),
                   "a kept connection spares nginx and the responder the connect, accept and close of every "
                   "request, which were most of the gap"))
    for load, bound in ((narrow, 1.0), (wide, 1.2)):
        found.append(
            Target(f"requests per second through Apache, {shipped['apache']} responders, kept connections, at least "
                   f"{{bound:g}}x Apache's own Range handling, `{throughput.load_name(load)}`", bound, False,
                   _ratio("apache", load, _shipped("apache"), throughput.range_label("apache")),
                   "Apache's own Range handling costs it more than relaying a FastCGI reply over a kept connection"))
    for name in ("nginx", "apache"):
        for load in loads:
            if (name, load) in LIBFCGI_SERVER_CPU:
                found.append(
                    Target(f"CPU time per request of {shipped[name]} responders through "
                           f"{throughput.SERVER_TITLES[name]}, kept connections, at most {{bound:g}}x libfcgi's "
                           f"responders' there, `{throughput.load_name(load)}`", 0.5, True, _server_cpu(name, load),
                           "no accept, close or library allocation per request, and one wait serves every "
                           "connection that is ready"))
    for size in nginx_spans.SPANS:
        found.append(
            Target(f"requests per second of {nginx_spans.span_name(size)} spans through nginx with the shipped "
                   f"snippet's buffers at least {{bound:g}}x nginx's own Range handling, "
                   f"`{throughput.load_name(narrow)}`", 0.4, False, _nginx_span(size),
                   "a large reply kept in nginx's memory costs nginx little more than a file of its own"))
    found += [
        Target("instructions per request inside a responder on a kept connection at most {bound:,g}, span of "
               "8192 bytes", 3700, True, _responder_instructions,
               "the record layer reads the parameters in place: the request's own work and a few system calls"),
        Target("CPU time per request of a responder on a kept connection at most {bound:g}x libfcgi's, span of "
               "8192 bytes, one request at a time", 0.5, True, _responder_cpu("kept"),
               "with a client that waits for each reply, a responder's CPU is mostly the kernel's waking it and "
               "its client, which the floor responder beside it shows"),
        Target("CPU time per request of a responder, a connection per request, at most {bound:g}x libfcgi's, "
               "span of 8192 bytes, one request at a time", 0.5, True, _responder_cpu("responder"),
               "the same work as libfcgi's responder did, without its allocations and its close; the floor "
               "responder shows the kernel's share"),
        Target("CPU time per request of a responder at most {bound:g}x a CGI process's, span of 8192 bytes", 0.15,
               True, _responder_cpu_to_cgi,
               "a CGI process's CPU time is mostly its exec, page faults and exit, which a responder does not pay"),
        Target("16 MiB span from a responder over its socket within {bound:g}x the time of cat", 1.0, True,
               _responder_span,
               "a responder has no process to start or end: its socket moves a span as fast as cat fills a pipe"),
        Target(f"peak memory of a responder that served a {spans.span_name(max(spans.SIZES))} span under 16 MiB",
               16 * MIB, True, _responder_memory,
               "a span past the kept buffer is read and sent in pieces as its connection drains"),
        Target("requests per second on one kept connection over 127.0.0.1 TCP at least {bound:g}x the unix "
               "socket's, every span up to 1 MiB", 0.6, False, _tcp_ratio,
               "TCP_NODELAY, and a reply's last bytes in the write of its end records: no reply waits for the "
               "acknowledgement of the one before it"),
        Target(f"requests per second of {tcp.MULTIPLEXED} multiplexed at once on one connection over 127.0.0.1 TCP "
               "at least {bound:g}x the unix socket's, spans of 100 bytes and 8 KiB", 0.6, False,
               _tcp_multiplexed_ratio, "the same, each reply answered in the turn its request completes"),
    ]
    return found


def verdict_text(met):
    return "met" if met else "**missed**"


def table(results, loads):
    lines = ["| target | measured | | why |", "|---|---|---|---|"]
    for target in targets(loads):
        text, shown, met = target.verdict(results)
        lines.append(f"| {text} | {shown} | {verdict_text(met)} | {target.why} |")
    return lines
