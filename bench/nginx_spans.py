"""Large spans through nginx: requests per second of 1 MiB and 16 MiB spans
from the responders (shipped count, kept connections) under each of several
buffering settings of the FastCGI snippet, against nginx's own Range
handling of the same bytes; with nginx's CPU per request and how often it
buffered a reply to a temporary file."""

import contextlib
import os
import re

import throughput
from harness import servers
from workload import DOCUMENT, MIB

SPANS = (1 * MIB, 16 * MIB)
# The snippet's buffering lines run from its fastcgi_buffers line to its
# fastcgi_buffer_size line (the first buffer, which takes the reply's header);
# each setting puts its own lines in their place, None the shipped ones.
BUFFERS_LINE = "    fastcgi_buffers 64 16k;\n"
FIRST_BUFFER_LINE = "    fastcgi_buffer_size 16k;\n"
BUFFERINGS = [
    ("nginx's default buffers (8 of 4 KiB, the first of 4 KiB)", ""),
    ("default buffers, no temporary file", "    fastcgi_max_temp_file_size 0;\n"),
    ("64 buffers of 16 KiB (the shipped snippet's)", None),
    ("256 buffers of 16 KiB", "    fastcgi_buffers 256 16k;\n" + FIRST_BUFFER_LINE),
    ("1024 buffers of 16 KiB", "    fastcgi_buffers 1024 16k;\n" + FIRST_BUFFER_LINE),
    ("fastcgi_buffering off", "    fastcgi_buffering off;\n"),
]


def shipped_buffering():
    """The shipped snippet's buffering lines, comments between them included."""
    snippet = servers.deploy_snippet("nginx", "fastcgi")
    start = snippet.index(BUFFERS_LINE)
    return snippet[start:snippet.index(FIRST_BUFFER_LINE, start) + len(FIRST_BUFFER_LINE)]


# nginx's warning each time it writes a reply to a temporary file.
SPILL = "an upstream response is buffered to a temporary file"


def spills(server):
    """() -> how many replies nginx has buffered to a temporary file so far,
    from its error log."""
    log = os.path.join(server.folder, "error.log")

    def count():
        with open(log, errors="replace") as f:
            return sum(1 for line in f if SPILL in line)
    return count


def span_name(size):
    return f"{size // MIB} MiB"


def measure(options, docroot, settings):
    """{size: {"table": rows, "results": ...}} for each of SPANS, at the
    narrow load, every setting started at once and measured in the same
    rounds."""
    count = servers.shipped_responders("nginx")[0]
    with open(os.path.join(docroot, DOCUMENT), "rb") as f:
        document = f.read(max(SPANS))
    load = settings["loads"][0]
    found = {}
    with contextlib.ExitStack() as stack:
        started = []
        shipped = shipped_buffering()
        for label, lines in BUFFERINGS:
            snippet = throughput.changed_snippet("nginx", "fastcgi", shipped, shipped if lines is None else lines)
            server = throughput.start_server(stack, "nginx", docroot, options.static, "fastcgi", responders=count,
                                             snippet=snippet)
            responders = [int(pid) for pid in servers.responders(server, count)]
            started.append((label, server, responders))
        ceiling = throughput.start_server(stack, "nginx", docroot, options.static, "cgi",
                                          responders=servers.SERVICE_FCGIWRAP_PROCESSES)
        for size in SPANS:
            span = f";bytes=0-{size - 1}"
            peers = [throughput.Peer(label, re.sub(r" \(.*", "", label), f"{server.base_url}/cgi-bin/folia.cgi/"
                                     f"{DOCUMENT}{span}", [], document[:size],
                                     (lambda own, pids: lambda: (own(), throughput.own_cpu(pids)))(
                                         throughput.server_meter(server), responders), spills(server))
                     for label, server, responders in started]
            reference = f"nginx Range request of {span_name(size)} (the ceiling)"
            ceiling_meter = throughput.server_meter(ceiling)
            peers.append(throughput.Peer(reference, "own Range", f"{ceiling.base_url}/{DOCUMENT}",
                                         [f"Range: bytes=0-{size - 1}"], document[:size],
                                         lambda: (ceiling_meter(), None), spills(ceiling)))
            load_seen = []
            results = throughput.run_rounds(f"nginx, {span_name(size)} spans", peers, [load], settings["rounds"],
                                            settings["seconds"], load_seen)
            table = throughput.summarise(results, peers, reference, reference)[load]
            found[size] = {"table": table, "results": results[load], "reference": reference, "load": load_seen}
    return found


def ratio(result, size, label):
    """A setting's requests/s over nginx's Range of the same span, per round,
    the median."""
    runs = result[size]["results"]
    return throughput.paired_ratio(runs[label], runs[result[size]["reference"]])


def best(result, size):
    """The setting with the highest ratio to Range for spans of `size`."""
    return max((label for label, _ in BUFFERINGS), key=lambda label: ratio(result, size, label))


def tables(result, settings):
    load = throughput.load_name(settings["loads"][0])
    runs = f"2 runs of {settings['seconds']} s per round, median of {settings['rounds']} rounds"
    lines = []
    for size in SPANS:
        lines += ["", f"### {span_name(size)} spans through nginx ({servers.MANY_WORKERS} workers, "
                  f"{servers.shipped_responders('nginx')[0]} responders, kept connections) by the FastCGI snippet's "
                  f"buffering (`wrk {load}`, {runs})", "",
                  "| buffering | requests/s | against Range | MiB/s | latency p50 | p99 | nginx CPU per request "
                  "| responders' CPU per request | replies to a temporary file |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in result[size]["table"]:
            program = throughput.microseconds(r["program_cpu"]) if r["program_cpu"] is not None else "—"
            lines.append(f"| {r['peer']} | {r['rps']:,.0f} | {r['range_ratio']:.2f}x | {r['rps'] * size / MIB:,.0f} "
                         f"| {throughput.milliseconds(r['p50'])} | {throughput.milliseconds(r['p99'])} "
                         f"| {throughput.microseconds(r['server_cpu'])} | {program} | {r['events']:.0%} |")
    return lines


def method(result, settings):
    return [
        f"- **Large spans through nginx**: one nginx ({servers.MANY_WORKERS} workers) per buffering setting, each "
        "with the shipped FastCGI snippet but for its `fastcgi_buffers` and `fastcgi_buffer_size` lines, which "
        "the setting replaces (nginx's default is 8 buffers of one page and a first buffer of one page; "
        "`fastcgi_max_temp_file_size 0` keeps the default buffers and makes it wait for the reader instead of "
        "writing a temporary file; the settings with 16 KiB buffers keep the shipped first buffer of 16 KiB), "
        "and its own responders at the "
        "shipped count over kept connections; nginx's own Range handling of the same bytes from another instance "
        "is the ceiling. Spans of "
        + " and ".join(span_name(size) for size in SPANS)
        + f" from the start of the 16 MiB document, at `wrk {throughput.load_name(settings['loads'][0])}`, in the "
        "same rounds as the throughput tables are taken. The last column is the share of replies after which "
        f"nginx's error log says \"{SPILL}\".",
    ]
