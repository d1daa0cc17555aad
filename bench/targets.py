"""Every target of the run in one place: what it promises, the bound, the
figure it compares (taken from the measurements' results) and why it is
set there. Each ratio is one of figures taken in the same run."""

from dataclasses import dataclass

import instructions
import spans
import throughput
from harness import servers
from workload import MIB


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
    cgi = instructions.kind(results["instructions"], instructions.SPAN_KIND)["static"]
    own = results["responder"]["instructions"]["per_request"]
    return own / cgi, f"{own / cgi:.2f}x ({instructions.kilo(own)} against {instructions.kilo(cgi)})"


def _responder_cpu(results):
    cpu = results["responder"]["cpu"]
    return cpu["ratio"], (f"{cpu['ratio']:.3f}x ({throughput.microseconds(cpu['responder'])} against "
                          f"{throughput.microseconds(cpu['cgi'])})")


def _responder_span(results):
    row = spans.size_row(results["spans"], 16 * MIB)
    return row["fastcgi_ratio"], f"{row['fastcgi_ratio']:.2f}x"


def targets(loads):
    """The targets of a run at `loads` (the first the narrow one), in the
    order of the page."""
    narrow = loads[0]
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
                   f"least {{bound:g}}x lighttpd's own Range handling, `{throughput.load_name(load)}`", 0.25, False,
                   _ratio("lighttpd", load, _shipped("lighttpd"), throughput.range_label("lighttpd")),
                   "lighttpd's one process relays every FastCGI request: at most four times what serving the "
                   "bytes itself costs it"),
        ]
    found += [
        Target(f"requests per second through nginx, {shipped['nginx']} responders, at least {{bound:g}}x one "
               f"fcgiwrap process, `{throughput.load_name(narrow)}`", 25.0, False,
               _ratio("nginx", narrow, _shipped("nginx"), throughput.CGI_MODES["nginx"]),
               "fcgiwrap as Debian runs it is nginx's CGI path; a responder saves its fork and exec"),
        Target(f"requests per second through nginx, {shipped['nginx']} responders, at least {{bound:g}}x nginx's "
               f"own Range handling, `{throughput.load_name(narrow)}`", 0.33, False,
               _ratio("nginx", narrow, _shipped("nginx"), throughput.range_label("nginx")),
               "nginx's workers relay each request: at most three times what serving the bytes themselves "
               "costs them"),
        Target("instructions per request inside a responder at most {bound:g}x a CGI process's, span of 8192 bytes",
               0.5, True, _responder_instructions,
               "a responder pays no exec and no C library start-up and exit, about half of a CGI request"),
        Target("CPU time per request of a responder at most {bound:g}x a CGI process's, span of 8192 bytes", 0.15,
               True, _responder_cpu,
               "a CGI process's CPU time is mostly its exec, page faults and exit, which a responder does not pay"),
        Target("16 MiB span from a responder over its socket within {bound:g}x the time of cat", 1.0, True,
               _responder_span,
               "a responder has no process to start or end: its socket moves a span as fast as cat fills a pipe"),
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
