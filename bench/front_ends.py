"""The FastCGI-only front ends: requests per second of the span through
Caddy, HAProxy and H2O from their shipped configurations, against each
server's own Range handling of the same bytes; HAProxy serves no files, so
its ceiling is HAProxy relaying nginx's Range reply."""

import contextlib

import throughput
from harness import servers
from workload import DOCUMENT, SPAN, SPAN_LENGTH

FRONT_ENDS = ("caddy", "haproxy", "h2o")
TITLES = {"caddy": "Caddy", "haproxy": "HAProxy", "h2o": "H2O"}
# The shipped HAProxy site answers the program's URLs alone; for the
# ceiling its other URLs go to an nginx that serves the documents.
HAPROXY_NOT_FOUND = 'http-request return status 404 content-type text/plain string "not found\\n" unless folia_cgi\n'


def haproxy_relaying(port):
    """The shipped HAProxy site with every URL but the program's passed to
    the nginx on `port`, over kept connections."""
    snippet = throughput.changed_snippet("haproxy", "fastcgi", "    " + HAPROXY_NOT_FOUND, "")
    routed = "    use_backend folia_cgi if folia_cgi\n"
    snippet = snippet.replace(routed, routed + "    default_backend files\n")
    return snippet + f"""
backend files
    mode http
    http-reuse always
    server nginx {servers.HOST}:{port}
"""


def ceiling_label(name):
    if name == "haproxy":
        return "HAProxy relaying nginx's Range reply (the ceiling)"
    return f"{TITLES[name]} Range request (the ceiling)"


def measure_front_end(name, options, docroot, expected, settings):
    count = servers.shipped_responders("nginx")[0]
    label = throughput.fastcgi_label(count, "the shipped systemd service's")
    with contextlib.ExitStack() as stack:
        snippet = None
        if name == "haproxy":
            files = stack.enter_context(servers.start("nginx", docroot, options.static, mode="fastcgi",
                                                      workers=servers.MANY_WORKERS))
            snippet = haproxy_relaying(files.port)
        server = throughput.start_server(stack, name, docroot, options.static, "fastcgi", responders=count,
                                         snippet=snippet)
        responders = [int(pid) for pid in servers.responders(server, count)]
        meter = (lambda pids: lambda: (None, throughput.own_cpu(pids)))(responders)
        peers = [throughput.Peer(label, "FastCGI", f"{server.base_url}/cgi-bin/folia.cgi/{DOCUMENT}{SPAN}", [],
                                 expected, meter),
                 throughput.Peer(ceiling_label(name), "own Range", f"{server.base_url}/{DOCUMENT}",
                                 [f"Range: bytes=0-{SPAN_LENGTH - 1}"], expected, lambda: (None, None))]
        load_seen = []
        results = throughput.run_rounds(TITLES[name], peers, settings["loads"], settings["rounds"],
                                        settings["seconds"], load_seen)
    # Both columns of ratios are against the ceiling: these servers run no
    # CGI programs.
    table = throughput.summarise(results, peers, ceiling_label(name), ceiling_label(name))
    return {"table": table, "fastcgi": label, "load": load_seen}


def measure(options, docroot, expected, settings):
    return {name: measure_front_end(name, options, docroot, expected, settings) for name in FRONT_ENDS}


def ratio(result, name, load):
    """The shipped setup's requests/s over the ceiling's, the median of the
    rounds' ratios."""
    row = next(r for r in result[name]["table"][load] if r["peer"] == result[name]["fastcgi"])
    return row["range_ratio"]


def tables(result, settings):
    runs = f"2 runs of {settings['seconds']} s per round, median of {settings['rounds']} rounds"
    lines = []
    for name in FRONT_ENDS:
        for load in settings["loads"]:
            lines += ["", f"### {SPAN_LENGTH}-byte span through {TITLES[name]} (`wrk {throughput.load_name(load)}`, "
                      f"{runs})", "",
                      "| server side | requests/s | against its ceiling | latency p50 | p90 | p99 "
                      "| responders' CPU per request |",
                      "|---|---:|---:|---:|---:|---:|---:|"]
            for r in result[name]["table"][load]:
                program = throughput.microseconds(r["program_cpu"]) if r["program_cpu"] is not None else "—"
                lines.append(f"| {r['peer']} | {r['rps']:,.0f} | {r['range_ratio']:.2f}x "
                             f"| {throughput.milliseconds(r['p50'])} | {throughput.milliseconds(r['p90'])} "
                             f"| {throughput.milliseconds(r['p99'])} | {program} |")
    return lines


def method(result, settings):
    return [
        "- **Caddy, HAProxy and H2O**: each started through the tests' server harness from its configuration in "
        "`deploy/`, with the responders at the shipped systemd service's count behind it (spawn-fcgi and "
        "multiwatch), asked for the same span; the ceiling is the same server's own Range handling of the "
        "document (Caddy's `file_server`, H2O's `file.dir`), and for HAProxy, which serves no files, HAProxy "
        "passing the request to an nginx that answers it with its own Range handling. Caddy opens a "
        "connection per request; HAProxy and H2O keep theirs. In the same rounds and loads as the throughput "
        "tables, after them."]
