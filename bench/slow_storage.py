#!/usr/bin/env python3
"""Documents on storage slower than memory: requests per second of random
8 KiB spans over 64 documents of 4 MiB on test storage (tests/storage, a
FUSE file system whose every read waits a set time, answered many at once,
and re-read on every open), through nginx (4 workers) and the responders at
the shipped count over kept connections, against nginx's own Range handling
of the same files as shipped and with `aio threads`; and meanwhile, every
50 ms, a span of a document in memory and a GET_VALUES asked of the
responders' socket directly, with the worst wait of each.

    PYTHONPATH=tests python3 bench/slow_storage.py --static PROGRAM --storage TEST_STORAGE
        [--delays 5,1] [--readers 64,256] [--seconds S] [--rounds N]

It prints a Markdown table; bench.py takes the same measure (measure,
tables) into docs/benchmarks.md. Needs root (FUSE, the servers as www-data).
"""

import argparse
import contextlib
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import throughput
from harness import fastcgi_client as fcgi
from harness import servers, storage

DOCUMENTS = 64
DOCUMENT_BYTES = 4 << 20
SPAN = 8192
PROBE_EVERY = 0.05
WRK_THREADS = 4

# wrk's script: each request a random span of a random document, by the
# program's suffix or by a Range header.
SCRIPT = """
local documents, size, span, mode = {documents}, {size}, {span}, "{mode}"
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end
function init(args)
  math.randomseed(seed * 7919 + os.time())
end
function request()
  local name = string.format("doc%02d", math.random(0, documents - 1))
  local start = math.random(0, size / span - 1) * span
  local range = string.format("%d-%d", start, start + span - 1)
  if mode == "program" then
    return wrk.format("GET", "/cgi-bin/folia.cgi/" .. name .. ";bytes=" .. range)
  end
  return wrk.format("GET", "/" .. name, {{ ["Range"] = "bytes=" .. range }})
end
"""


def make_documents(folder):
    """64 Lamina documents of 4 MiB, each of its own bytes."""
    block = bytearray(random.Random(1).randbytes(1 << 20))
    for i in range(DOCUMENTS):
        block[0:12] = b"\0" * 8 + b"WXRB"
        with open(os.path.join(folder, f"doc{i:02d}"), "wb") as f:
            for part in range(DOCUMENT_BYTES >> 20):
                block[12:16] = bytes([i, part, 0, 0])
                f.write(block)
    os.chmod(folder, 0o755)


def run_wrk(base_url, mode, readers, seconds, folder):
    script = os.path.join(folder, f"{mode}.lua")
    with open(script, "w") as f:
        f.write(SCRIPT.format(documents=DOCUMENTS, size=DOCUMENT_BYTES, span=SPAN, mode=mode))
    command = ["wrk", "-t", str(WRK_THREADS), "-c", str(readers), "-d", f"{seconds}s", "--latency", "--timeout",
               "30s", "-s", script, base_url]
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120).stdout
    if "Requests/sec" not in out:
        sys.exit(f"bench: wrk failed for {base_url} ({mode}):\n{out}")
    failed = "Non-2xx or 3xx responses" in out
    rps = float(out.split("Requests/sec:")[1].split()[0])
    p99 = throughput.parse_duration(dict(line.split()[:2] for line in out.splitlines()
                                         if line.strip().startswith("99%"))["99%"])
    return {"rps": rps, "p99": p99, "failed": failed}


class Probe:
    """Every PROBE_EVERY seconds, a span of a document in memory and a
    GET_VALUES on the responders' socket; the worst wait of each."""

    def __init__(self, socket_path, memory_document):
        self.socket_path = socket_path
        self.memory_document = memory_document
        self.worst = {"span": 0.0, "values": 0.0}
        self.failures = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def ask_span(self):
        env = {"PATH_TRANSLATED": self.memory_document + ";bytes=100-8291", "PATH_INFO": "/doc;bytes=100-8291",
               "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80", "SCRIPT_NAME": "/cgi-bin/folia.cgi"}
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(10)
            sock.connect(self.socket_path)
            sock.sendall(fcgi.request_bytes(env))
            return len(fcgi.read_reply(sock, 1).stdout) == 8192 + len("Content-type: application/octet-stream\n\n")

    def ask_values(self):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(10)
            sock.connect(self.socket_path)
            sock.sendall(fcgi.record(fcgi.GET_VALUES, fcgi.name_value_pairs({"FCGI_MAX_CONNS": ""}), request_id=0))
            return fcgi.read_record(sock)[0] == fcgi.GET_VALUES_RESULT

    def run(self):
        while not self.stopping.wait(PROBE_EVERY):
            for name, ask in (("span", self.ask_span), ("values", self.ask_values)):
                begun = time.monotonic()
                try:
                    good = ask()
                except (OSError, fcgi.ConnectionEnded):
                    good = False
                self.failures += 0 if good else 1
                self.worst[name] = max(self.worst[name], time.monotonic() - begun)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()


AIO_THREADS = "\n    location / {\n        aio threads;\n    }\n"


def measure(static, storage_program, delays, loads, seconds, rounds):
    """{(delay, readers): {peer: {"rps", "p99"}, "probe": {...}}}, medians
    over the rounds; every peer serves the same mount."""
    results = {}
    source = tempfile.mkdtemp(prefix="folia-bench-slow-")
    memory = tempfile.mkdtemp(prefix="folia-bench-memory-", dir="/dev/shm")
    try:
        make_documents(source)
        memory_document = os.path.join(memory, "doc")
        shutil.copy(os.path.join(source, "doc00"), memory_document)
        os.chmod(memory, 0o755)
        os.chmod(memory_document, 0o644)
        count = servers.shipped_responders("nginx")[0]
        for delay in delays:
            with storage.TestStorage(storage_program, source, delay_ms=delay) as mounted, \
                    contextlib.ExitStack() as stack:
                program = throughput.start_server(stack, "nginx", mounted.path, static, "fastcgi", responders=count)
                shipped = throughput.start_server(stack, "nginx", mounted.path, static, "cgi")
                snippet = servers.deploy_snippet("nginx", "cgi") + AIO_THREADS
                threaded = throughput.start_server(stack, "nginx", mounted.path, static, "cgi", snippet=snippet)
                socket_path = os.path.join(program.folder, "folia-cgi.socket")
                peers = [("responders", program.base_url, "program"), ("nginx Range", shipped.base_url, "range"),
                         ("nginx Range, aio threads", threaded.base_url, "range")]
                for readers in loads:
                    runs = {name: [] for name, _, _ in peers}
                    probe_runs = []
                    for _ in range(rounds):
                        for name, url, mode in peers:
                            if name == "responders":
                                with Probe(socket_path, memory_document) as probe:
                                    runs[name].append(run_wrk(url, mode, readers, seconds, program.folder))
                                probe_runs.append((dict(probe.worst), probe.failures))
                            else:
                                runs[name].append(run_wrk(url, mode, readers, seconds, program.folder))
                    row = {name: {"rps": statistics.median(r["rps"] for r in rs),
                                  "p99": statistics.median(r["p99"] for r in rs),
                                  "failed": any(r["failed"] for r in rs)} for name, rs in runs.items()}
                    row["probe"] = {"span": max(w["span"] for w, _ in probe_runs),
                                    "values": max(w["values"] for w, _ in probe_runs),
                                    "failures": sum(f for _, f in probe_runs)}
                    results[(delay, readers)] = row
                    print(f"  slow storage, {delay} ms a read, {readers} readers: " + ", ".join(
                        f"{name} {row[name]['rps']:,.0f}/s" for name, _, _ in peers)
                        + f"; in memory within {row['probe']['span'] * 1000:.0f} ms, "
                          f"GET_VALUES within {row['probe']['values'] * 1000:.0f} ms", flush=True)
    finally:
        shutil.rmtree(source, ignore_errors=True)
        shutil.rmtree(memory, ignore_errors=True)
    return results


# The other servers beside their own Range handling, from their shipped
# FastCGI configurations; HAProxy serves no files, so its ceiling is HAProxy
# relaying the Range reply of an nginx with `aio threads`.
OTHER_SERVERS = ("apache", "lighttpd", "caddy", "haproxy", "h2o")
TITLES = {"apache": "Apache", "lighttpd": "lighttpd", "caddy": "Caddy", "haproxy": "HAProxy", "h2o": "H2O",
          "nginx": "nginx"}


def measure_servers(static, storage_program, delay, readers, seconds, rounds):
    """{server: {"responders": rps, "range": rps}} at one delay and load,
    medians over the rounds."""
    import front_ends

    results = {}
    source = tempfile.mkdtemp(prefix="folia-bench-slow-")
    try:
        make_documents(source)
        with storage.TestStorage(storage_program, source, delay_ms=delay) as mounted:
            for name in OTHER_SERVERS:
                with contextlib.ExitStack() as stack:
                    snippet = None
                    if name == "haproxy":
                        files = stack.enter_context(servers.start(
                            "nginx", mounted.path, static, mode="cgi", workers=servers.MANY_WORKERS,
                            snippet=servers.deploy_snippet("nginx", "cgi") + AIO_THREADS))
                        snippet = front_ends.haproxy_relaying(files.port)
                    count = servers.shipped_responders(name)[0] if name == "lighttpd" else \
                        servers.shipped_responders("nginx")[0]
                    server = throughput.start_server(stack, name, mounted.path, static, "fastcgi", responders=count,
                                                     snippet=snippet)
                    runs = {"responders": [], "range": []}
                    for _ in range(rounds):
                        runs["responders"].append(run_wrk(server.base_url, "program", readers, seconds,
                                                          server.folder)["rps"])
                        runs["range"].append(run_wrk(server.base_url, "range", readers, seconds, server.folder)["rps"])
                    results[name] = {key: statistics.median(values) for key, values in runs.items()}
                    print(f"  slow storage, {delay} ms a read, {readers} readers, {TITLES[name]}: responders "
                          f"{results[name]['responders']:,.0f}/s, own Range {results[name]['range']:,.0f}/s",
                          flush=True)
    finally:
        shutil.rmtree(source, ignore_errors=True)
    return results


def server_table(results, delay, readers, seconds, rounds):
    lines = ["", f"### The same spans through the other servers ({delay} ms a read, {readers} readers, shipped "
             f"configurations; `wrk -t {WRK_THREADS}`, {seconds} s runs, median of {rounds} rounds)", "",
             "| server | responders | the server's own Range handling | against it |", "|---|---:|---:|---:|"]
    for name, row in results.items():
        ceiling = "HAProxy relaying nginx (`aio threads`)" if name == "haproxy" else f"{row['range']:,.0f}/s"
        if name == "haproxy":
            ceiling = f"{row['range']:,.0f}/s (relaying nginx with `aio threads`)"
        lines.append(f"| {TITLES[name]} | {row['responders']:,.0f}/s | {ceiling} "
                     f"| {row['responders'] / row['range']:.2f}x |")
    return lines


def plot(results, server_results, path):
    """A chart of the nginx table (requests per second by read time and
    readers) and of the other servers' ratios, written to `path`."""
    keys = sorted(results, key=lambda key: (-key[0], key[1]))
    rows = "\n".join(f'"{delay} ms, {readers} readers" {results[(delay, readers)]["responders"]["rps"]:.0f} '
                      f'{results[(delay, readers)]["nginx Range"]["rps"]:.0f} '
                      f'{results[(delay, readers)]["nginx Range, aio threads"]["rps"]:.0f}' for delay, readers in keys)
    ratios = "\n".join(f'"{TITLES[name]}" {row["responders"] / row["range"]:.2f}'
                        for name, row in server_results.items())
    script = f"""set terminal pngcairo size 1200,{900 if server_results else 480} font "sans,10"
set output "{path}"
$nginx << EOD
{rows}
EOD
$servers << EOD
{ratios}
EOD
set multiplot layout {2 if server_results else 1},1
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.9
set key top left
set grid ytics
set yrange [0:*]
set title "Random 8 KiB spans on slow storage through nginx: requests per second"
set style histogram clustered gap 1
plot $nginx using 2:xtic(1) title "responders", '' using 3 title "nginx Range", \
     '' using 4 title "nginx Range, aio threads"
"""
    if server_results:
        script += """set title "The other servers: responders' requests per second over the server's own Range handling (log scale)"
unset key
set logscale y
set yrange [0.1:100]
plot $servers using 2:xtic(1) title "against own Range", '' using 0:2:(sprintf("%.2f", $2)) with labels offset 0,1
"""
    script += "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def storage_limit(delay, in_flight):
    """What the storage can answer at most: `in_flight` reads at once, each
    `delay` ms."""
    return in_flight * 1000 / delay


def tables(results, seconds, rounds):
    lines = ["", f"### Random 8 KiB spans of 64 documents of 4 MiB on slow storage, through nginx "
             f"({servers.MANY_WORKERS} workers, {servers.shipped_responders('nginx')[0]} responders, kept "
             f"connections; `wrk -t {WRK_THREADS}`, {seconds} s runs, median of {rounds} rounds)", "",
             "| a read takes | readers | responders | nginx Range | nginx Range, `aio threads` | responders against "
             "`aio threads` | p99, responders / `aio threads` | a span in memory, worst wait | GET_VALUES, worst "
             "wait |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for (delay, readers), row in sorted(results.items(), key=lambda item: (-item[0][0], item[0][1])):
        ours, shipped, threaded = row["responders"], row["nginx Range"], row["nginx Range, aio threads"]
        lines.append(f"| {delay} ms | {readers} | {ours['rps']:,.0f}/s | {shipped['rps']:,.0f}/s "
                     f"| {threaded['rps']:,.0f}/s | {ours['rps'] / threaded['rps']:.2f}x "
                     f"| {ours['p99'] * 1000:.0f} / {threaded['p99'] * 1000:.0f} ms "
                     f"| {row['probe']['span'] * 1000:.0f} ms | {row['probe']['values'] * 1000:.0f} ms |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--static", required=True, help="the program")
    parser.add_argument("--storage", required=True, help="the test storage program (tests/storage)")
    parser.add_argument("--delays", default="5,1")
    parser.add_argument("--readers", default="64,256")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--servers", action="store_true", help="the other five servers too, at the first delay "
                        "and load")
    parser.add_argument("--plot", help="where the chart goes (PNG, gnuplot)")
    args = parser.parse_args()
    delays = [int(d) for d in args.delays.split(",")]
    loads = [int(r) for r in args.readers.split(",")]
    results = measure(os.path.abspath(args.static), os.path.abspath(args.storage), delays, loads, args.seconds,
                      args.rounds)
    lines = tables(results, args.seconds, args.rounds)
    server_results = {}
    if args.servers:
        server_results = measure_servers(os.path.abspath(args.static), os.path.abspath(args.storage), delays[0],
                                         loads[0], args.seconds, args.rounds)
        lines += server_table(server_results, delays[0], loads[0], args.seconds, args.rounds)
    if args.plot:
        plot(results, server_results, args.plot)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
