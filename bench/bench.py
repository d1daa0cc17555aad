#!/usr/bin/env python3
"""What one request to folia.cgi costs, against its peers, in one run.

Three measurements, each taken in rounds so that every ratio compares figures
of the same round; the tables give medians over the rounds:

- instructions from exec to exit for each kind of request: folia.cgi linked
  statically and dynamically, and the floor program (one fixed header, one
  write) under the same CGI environment;
- requests per second and latency through lighttpd's mod_cgi, driven by wrk,
  for an 8192-byte span from folia.cgi, the floor program, Perl and Python
  scripts giving the same span, and lighttpd's own Range handling;
- wall time and peak memory of 16 MiB and 256 MiB spans against cat of the
  same bytes, each into a pipe that a small reader drains.

Run through bench/run, which builds what this script is given.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

KIB = 1024
MIB = 1 << 20
OCTET_HEADER = b"Content-type: application/octet-stream\n\n"
DOCUMENT = "doc"
SCRIPT_NAME = "/cgi-bin/folia.cgi"

# The request kinds of the instruction count: (label, suffix, body length);
# a length of None is a text reply checked by its header.
KINDS = [
    ("link document", "", None),
    ("size reply", ";size", 4),
    ("span of 1 byte", ";bytes=0-0", 1),
    ("span of 8192 bytes", ";bytes=0-8191", 8192),
    ("span of 64 KiB", ";bytes=0-65535", 64 * KIB),
    ("span of 16 MiB", ";bytes=0-16777215", 16 * MIB),
    ("failure (missing document)", ";bytes=0-99", None),
]

# Targets, as ratios taken within one run.
INSTRUCTION_TARGET = 1.35
THROUGHPUT_TARGET = 0.95
SPAN_TIME_TARGET = 1.2
SPAN_MEMORY_SLACK = 2 * MIB


def make_document(path, size):
    """A document of `size` bytes with the type tag WXRB at offset 8."""
    block = bytearray(os.urandom(MIB))
    block[8:12] = b"WXRB"
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, MIB)])
            left -= MIB
            block[8:12] = os.urandom(4)


def cgi_environment(root, suffix, document=DOCUMENT):
    """The variables lighttpd's mod_cgi sets for a GET of the request."""
    path_info = f"/{document}{suffix}"
    return {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_SOFTWARE": "lighttpd",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "SERVER_NAME": "127.0.0.1",
        "SERVER_ADDR": "127.0.0.1",
        "SERVER_PORT": "8080",
        "REQUEST_METHOD": "GET",
        "REDIRECT_STATUS": "200",
        "REQUEST_URI": f"{SCRIPT_NAME}{path_info}",
        "SCRIPT_NAME": SCRIPT_NAME,
        "SCRIPT_FILENAME": f"{root}{SCRIPT_NAME}",
        "DOCUMENT_ROOT": root,
        "PATH_INFO": path_info,
        "PATH_TRANSLATED": f"{root}{path_info}",
        "REMOTE_ADDR": "127.0.0.1",
        "REMOTE_PORT": "45678",
        "HTTP_HOST": "127.0.0.1:8080",
        "HTTP_USER_AGENT": "wrk",
        "HTTP_ACCEPT": "*/*",
    }


def check_reply(label, output, length):
    if length is None:
        wanted = b"Content-type: text/plain\nStatus: 599" if label.startswith("failure") \
            else b"Content-type: application/quillmark\n\n[folia] ZQNA\n"
        ok = output.startswith(wanted)
    else:
        ok = output.startswith(OCTET_HEADER) and len(output) == len(OCTET_HEADER) + length
    if not ok:
        sys.exit(f"bench: folia.cgi gave a wrong reply for the {label}: {output[:120]!r}")


# --- Instructions -------------------------------------------------------------

def perf_counts_instructions():
    try:
        result = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u", "true"],
                                capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return re.search(r"^\d+,", result.stderr, re.M) is not None


def count_instructions(counter, program, env):
    """User-space instructions from exec to exit, and the program's stdout."""
    if counter == "perf":
        command = ["perf", "stat", "-x,", "-e", "instructions:u", "--", program]
        pattern = r"^(\d+),"
    else:
        command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", program]
        pattern = r"Collected : (\d+)"
    result = subprocess.run(command, env=env, capture_output=True, timeout=120)
    found = re.search(pattern, result.stderr.decode(errors="replace"), re.M)
    if not found:
        sys.exit(f"bench: no instruction count from {' '.join(command)}:\n{result.stderr.decode()[-2000:]}")
    return int(found.group(1)), result.stdout


def measure_instructions(options, root, rounds):
    counter = "perf" if perf_counts_instructions() else "callgrind"
    programs = [("floor", options.floor), ("static", options.static), ("dynamic", options.dynamic)]
    rows = []
    for label, suffix, length in KINDS:
        document = "missing" if label.startswith("failure") else DOCUMENT
        env = cgi_environment(root, suffix, document)
        counts = {name: [] for name, _ in programs}
        for _ in range(rounds):
            for name, program in programs:
                count, output = count_instructions(counter, program, env)
                if name != "floor":
                    check_reply(label, output, length)
                counts[name].append(count)
        row = {"kind": label}
        for name, _ in programs:
            row[name] = statistics.median(counts[name])
        # Ratios per round, then the median: the floor of the same round.
        for name in ("static", "dynamic"):
            row[name + "_ratio"] = statistics.median(c / f for c, f in zip(counts[name], counts["floor"]))
        rows.append(row)
        print(f"  instructions, {label}: floor {row['floor']:.0f}, static {row['static']:.0f} "
              f"({row['static_ratio']:.2f}x), dynamic {row['dynamic']:.0f} ({row['dynamic_ratio']:.2f}x)",
              flush=True)
    return counter, rows


# --- Throughput through lighttpd ------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def interpreter(name):
    """Debian's interpreter, not a version manager's shim found first in PATH."""
    path = f"/usr/bin/{name}"
    return path if os.path.exists(path) else shutil.which(name)


def python_interpreter():
    return interpreter("python3")


class Lighttpd:
    """lighttpd in the foreground with its own config, pid file and log."""

    def __init__(self, folder, docroot):
        self.folder = folder
        self.port = free_port()
        self.conf = os.path.join(folder, "lighttpd.conf")
        perl, python = interpreter("perl"), python_interpreter()
        with open(self.conf, "w") as f:
            f.write(f"""server.bind = "127.0.0.1"
server.port = {self.port}
server.document-root = "{docroot}"
server.pid-file = "{folder}/lighttpd.pid"
server.errorlog = "{folder}/error.log"
server.max-connections = 256
server.modules += ("mod_cgi")
$HTTP["url"] =~ "^/cgi-bin/" {{
  cgi.assign = (".cgi" => "", ".pl" => "{perl}", ".py" => "{python}")
}}
""")
        self.process = None

    def __enter__(self):
        self.log = open(os.path.join(self.folder, "lighttpd.out"), "wb")
        self.process = subprocess.Popen(["lighttpd", "-D", "-f", self.conf], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        self.__exit__(None, None, None)
        sys.exit(f"bench: lighttpd did not start; see {self.folder}")

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def parse_duration(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def run_wrk(url, headers, seconds, connections):
    command = ["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s", "--latency", "--timeout", "10s"]
    for header in headers:
        command += ["-H", header]
    result = subprocess.run(command + [url], capture_output=True, text=True, timeout=seconds + 60)
    out = result.stdout
    if result.returncode != 0 or "Requests/sec" not in out:
        sys.exit(f"bench: wrk failed for {url}:\n{out}{result.stderr}")
    if "Non-2xx or 3xx responses" in out:
        sys.exit(f"bench: error responses from {url}:\n{out}")
    latency = dict(re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M))
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": parse_duration(latency["50"]),
        "p90": parse_duration(latency["90"]),
        "p99": parse_duration(latency["99"]),
    }


def measure_throughput(options, folder, docroot, expected, rounds, seconds):
    cgi = os.path.join(docroot, "cgi-bin")
    os.makedirs(cgi)
    shutil.copy(options.static, os.path.join(cgi, "folia.cgi"))
    shutil.copy(options.floor, os.path.join(cgi, "floor.cgi"))
    shutil.copy(os.path.join(options.peers, "span.pl"), cgi)
    shutil.copy(os.path.join(options.peers, "span.py"), cgi)
    span = ";bytes=0-8191"
    peers = [
        ("floor program (static C++)", f"/cgi-bin/floor.cgi/{DOCUMENT}{span}", [], b""),
        ("folia.cgi (static)", f"/cgi-bin/folia.cgi/{DOCUMENT}{span}", [], expected),
        ("Perl CGI", f"/cgi-bin/span.pl/{DOCUMENT}{span}", [], expected),
        ("Python CGI", f"/cgi-bin/span.py/{DOCUMENT}{span}", [], expected),
        ("lighttpd Range request", f"/{DOCUMENT}", ["Range: bytes=0-8191"], expected),
    ]
    results = {name: [] for name, *_ in peers}
    with Lighttpd(folder, docroot) as server:
        for name, path, headers, body in peers:
            request = urllib.request.Request(server.url(path), headers=dict(h.split(": ", 1) for h in headers))
            with urllib.request.urlopen(request, timeout=10) as reply:
                got = reply.read()
            if got != body:
                sys.exit(f"bench: {name} gave {len(got)} bytes, not the span: {got[:80]!r}")
            run_wrk(server.url(path), headers, 1, options.connections)  # warm-up
        for round_number in range(rounds):
            # Each peer runs twice, in an order and its mirror image, so that a
            # load on the machine that rises or falls through the round weighs
            # alike on every peer's mean.
            runs = {}
            for name, path, headers, _ in peers + peers[::-1]:
                runs.setdefault(name, []).append(run_wrk(server.url(path), headers, seconds, options.connections))
            for name in runs:
                results[name].append({key: statistics.mean(run[key] for run in runs[name]) for key in runs[name][0]})
            print(f"  throughput round {round_number + 1}: " + ", ".join(
                f"{name.split(' (')[0]} {results[name][-1]['rps']:.0f}/s" for name, *_ in peers), flush=True)
    floor = results[peers[0][0]]
    rows = []
    for name, *_ in peers:
        runs = results[name]
        rows.append({
            "peer": name,
            "rps": statistics.median(r["rps"] for r in runs),
            "ratio": statistics.median(r["rps"] / f["rps"] for r, f in zip(runs, floor)),
            "p50": statistics.median(r["p50"] for r in runs),
            "p90": statistics.median(r["p90"] for r in runs),
            "p99": statistics.median(r["p99"] for r in runs),
        })
    return rows


# --- Large spans -----------------------------------------------------------------

def clock(options, command, env, expected_bytes):
    result = subprocess.run([options.span_clock, "1"] + command, env=env, capture_output=True, text=True,
                            timeout=300)
    seconds, rss_kib, count, status = result.stdout.split()
    if int(status) != 0 or int(count) != expected_bytes:
        sys.exit(f"bench: {command[0]} gave {count} bytes with status {status}, not {expected_bytes}")
    return float(seconds), int(rss_kib) * KIB


def measure_large_spans(options, root, rounds):
    cat = shutil.which("cat")
    rows = []
    for size in (16 * MIB, 256 * MIB):
        name = f"doc{size // MIB}"
        path = os.path.join(root, name)
        if not os.path.exists(path):
            make_document(path, size)
        env = cgi_environment(root, f";bytes=0-{size - 1}", name)
        runs = {"cat": [], "folia": []}
        contenders = [("cat", [cat, path], os.environ.copy(), size),
                      ("folia", [options.static], env, size + len(OCTET_HEADER))]
        for contender, command, environment, count in contenders:  # page cache warm-up
            clock(options, command, environment, count)
        for round_number in range(rounds):
            for contender, command, environment, count in contenders[::1 if round_number % 2 else -1]:
                runs[contender].append(clock(options, command, environment, count))
        touched = subprocess.run([options.span_clock, "--touch", str(rounds), str(size)], capture_output=True,
                                 text=True, check=True, timeout=300).stdout.split()
        row = {
            "span": f"{size // MIB} MiB",
            "touch": statistics.median(float(t) for t in touched),
            "size": size,
            "cat_time": statistics.median(t for t, _ in runs["cat"]),
            "folia_time": statistics.median(t for t, _ in runs["folia"]),
            "ratio": statistics.median(f[0] / c[0] for f, c in zip(runs["folia"], runs["cat"])),
            "cat_rss": max(r for _, r in runs["cat"]),
            "folia_rss": max(r for _, r in runs["folia"]),
        }
        rows.append(row)
        print(f"  {row['span']} span: cat {row['cat_time'] * 1e3:.1f} ms, folia.cgi {row['folia_time'] * 1e3:.1f} ms "
              f"({row['ratio']:.2f}x), peak RSS {row['folia_rss'] / MIB:.1f} MiB", flush=True)
    return rows


# --- Report ----------------------------------------------------------------------------

def first_line(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except OSError:
        return "not found"
    return (result.stdout or result.stderr).strip().splitlines()[0] if (result.stdout or result.stderr) else "?"


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) * KIB
    return [
        ("CPU", f"{cpu}, {os.cpu_count()} logical cores"),
        ("memory", f"{memory / (1 << 30):.1f} GiB"),
        ("load average at the end of the run (1, 5, 15 min)", ", ".join(f"{x:.2f}" for x in os.getloadavg())),
        ("kernel", f"{platform.system()} {platform.release()}"),
        ("C library", " ".join(platform.libc_ver())),
        ("compiler", first_line(["g++", "--version"])),
        ("web server", first_line(["lighttpd", "-v"])),
        ("load generator", first_line(["wrk", "-v"])),
        ("instruction counter", first_line(["valgrind", "--version"])),
        ("Perl", first_line(["perl", "-e", "print $^V"])),
        ("Python (the CGI peer's)", first_line([python_interpreter(), "--version"])),
    ]


def kilo(n):
    return f"{n / 1000:,.1f} k"


def milliseconds(seconds):
    return f"{seconds * 1e3:.2f} ms"


def verdict(ok):
    return "met" if ok else "**missed**"


def tables(counter, instructions, throughput, spans, settings):
    lines = []
    worst = max(instructions, key=lambda r: r["static_ratio"])
    folia = next(r for r in throughput if r["peer"].startswith("folia"))
    worst_span = max(spans, key=lambda r: r["ratio"])
    memory_over = max(r["folia_rss"] - r["size"] for r in spans)
    lines += [
        "| target | measured | |",
        "|---|---|---|",
        f"| instructions per request at most {INSTRUCTION_TARGET}x the floor program's, every kind "
        f"| worst {worst['static_ratio']:.2f}x ({worst['kind']}) | {verdict(worst['static_ratio'] <= INSTRUCTION_TARGET)} |",
        f"| requests per second through lighttpd at least {THROUGHPUT_TARGET}x the floor program's "
        f"| {folia['ratio']:.2f}x | {verdict(folia['ratio'] >= THROUGHPUT_TARGET)} |",
        f"| large spans within {SPAN_TIME_TARGET}x the time of cat "
        f"| worst {worst_span['ratio']:.2f}x ({worst_span['span']}) | {verdict(worst_span['ratio'] <= SPAN_TIME_TARGET)} |",
        f"| peak memory at most the span size plus 2 MiB "
        f"| worst span + {memory_over / MIB:.2f} MiB | {verdict(memory_over <= SPAN_MEMORY_SLACK)} |",
        "",
        f"### Instructions per request ({counter}, exec to exit, median of {settings['instruction_rounds']} runs)",
        "",
        "| request | floor program | folia.cgi static | ratio | folia.cgi dynamic | ratio |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for r in instructions:
        lines.append(f"| {r['kind']} | {kilo(r['floor'])} | {kilo(r['static'])} | {r['static_ratio']:.2f}x "
                     f"| {kilo(r['dynamic'])} | {r['dynamic_ratio']:.2f}x |")
    lines += [
        "",
        f"### 8192-byte span through lighttpd's mod_cgi (wrk, {settings['connections']} connections, "
        f"2 runs of {settings['seconds']} s per round, median of {settings['rounds']} rounds)",
        "",
        "| server side | requests/s | ratio to floor | latency p50 | p90 | p99 |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for r in throughput:
        lines.append(f"| {r['peer']} | {r['rps']:,.0f} | {r['ratio']:.2f}x | {milliseconds(r['p50'])} "
                     f"| {milliseconds(r['p90'])} | {milliseconds(r['p99'])} |")
    lines += [
        "",
        f"### Large spans into a pipe (median of {settings['span_rounds']} rounds)",
        "",
        "| span | cat | folia.cgi | time ratio | first touch of that much fresh memory | cat peak RSS "
        "| folia.cgi peak RSS | folia.cgi RSS over the span |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in spans:
        lines.append(f"| {r['span']} | {milliseconds(r['cat_time'])} | {milliseconds(r['folia_time'])} "
                     f"| {r['ratio']:.2f}x | {milliseconds(r['touch'])} | {r['cat_rss'] / MIB:.1f} MiB | {r['folia_rss'] / MIB:.1f} MiB "
                     f"| {(r['folia_rss'] - r['size']) / MIB:.2f} MiB |")
    return lines


def draw_chart(path, instructions, throughput):
    def label(text):
        return text.replace('"', "'")
    data = ["$instructions << EOD"]
    data += [f"\"{label(r['kind'])}\" {r['floor'] / 1000:.1f} {r['static'] / 1000:.1f} {r['dynamic'] / 1000:.1f}"
             for r in instructions]
    data += ["EOD", "$throughput << EOD"]
    data += [f"\"{label(r['peer'])}\" {r['rps']:.0f}" for r in throughput]
    data += ["EOD"]
    script = "\n".join(data) + f"""
set terminal pngcairo size 1400,560 font "sans,10"
set output "{path}"
set multiplot layout 1,2
set style data histograms
set style fill solid 0.85 border -1
set grid ytics
set xtics rotate by -30 scale 0
set key top center horizontal
set offsets 0, 0, graph 0.12, 0
set title "Instructions per request, exec to exit (thousands)"
set style histogram clustered gap 1
set yrange [0:*]
plot $instructions using 2:xtic(1) title "floor program", '' using 3 title "folia.cgi static", \\
     '' using 4 title "folia.cgi dynamic"
set title "8192-byte span through lighttpd: requests per second (log scale)"
set logscale y
set yrange [100:*]
set offsets 0, 0, 0, 0
unset key
plot $throughput using 2:xtic(1) linecolor rgb "#4477aa", '' using 0:2:(sprintf("%.0f", $2)) with labels offset 0,0.8 notitle
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def write_page(options, counter, lines, settings, started):
    page = [
        "# folia.cgi benchmarks",
        "",
        "What one request costs: a CGI program starts once per request, so the cost of starting and ending",
        "the process is the floor, and the program should add little to it. Written by `bench/run`",
        "(see the README's Performance section); every ratio compares figures of the same run.",
        "",
        f"Run on {started:%Y-%m-%d %H:%M} UTC.",
        "",
        "| machine | |",
        "|---|---|",
    ]
    page += [f"| {key} | {value} |" for key, value in machine()]
    page += ["", "![Instructions per request and requests per second](benchmarks.png)", "", "## Results", ""]
    page += lines
    page += [
        "",
        "## How it is measured",
        "",
        "- **Floor program**: `bench/floor.cpp`, static C++, one `write` of a fixed CGI header, exit.",
        "- **Instructions**: user-space instructions from exec to exit, counted by "
        + ("`perf stat -e instructions:u`" if counter == "perf" else "valgrind's callgrind (this machine's "
           "`perf` has no hardware counters)")
        + ", each program under the same CGI environment of 19 variables as lighttpd sets them; "
        "the ratio is taken per run, then the median. folia.cgi's output is checked on every run.",
        f"- **Throughput**: lighttpd with its own config on a free loopback port, `wrk -t 2 -c {settings['connections']}`; "
        "the four CGI programs answer `/<program>/doc;bytes=0-8191`, lighttpd itself answers "
        "`GET /doc` with `Range: bytes=0-8191` (206). Every answer is checked against the document's first "
        "8192 bytes (the floor program's is its empty body) before the runs. In each round every peer runs "
        "twice, in one order and then in its mirror image, and its figure is the mean of the two, so that "
        "load rising or falling through the round weighs alike on all; each ratio is against the floor "
        "program's figure of the same round, and the table gives the medians over the rounds.",
        "- **Large spans**: `bench/span_clock.c` forks the program with its standard output on a pipe, "
        "drains the pipe in 1 MiB reads and takes the wall time to exit and the peak RSS from `wait4`; "
        "`cat` reads the same file of exactly the span's size. The file is in the page cache; rounds "
        "alternate which of the two goes first. The first-touch column is the time to write one byte to "
        "every page of a fresh anonymous mapping of the span's size (4 KiB pages), which any program that "
        "reads the span whole pays and `cat`, reusing one 128 KiB buffer, does not.",
        "- Medians over rounds on a shared machine: figures move between runs by several percent; the "
        "ratios move less.",
    ]
    if options.notes and os.path.exists(options.notes):
        with open(options.notes) as f:
            page += ["", f.read().rstrip()]
    with open(os.path.join(options.docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(page) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--static", required=True)
    parser.add_argument("--dynamic", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--span-clock", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--docs", required=True)
    parser.add_argument("--notes", default=os.path.join(os.path.dirname(__file__), "notes.md"),
                        help="text appended to the page (default: bench/notes.md, if present)")
    parser.add_argument("--rounds", type=int, default=6, help="throughput rounds (default 6)")
    parser.add_argument("--seconds", type=int, default=2, help="seconds per wrk run, two runs a round (default 2)")
    parser.add_argument("--connections", type=int, default=8, help="wrk connections (default 8)")
    parser.add_argument("--quick", action="store_true", help="few short rounds, to try the harness")
    options = parser.parse_args()
    for name in ("static", "dynamic", "floor", "span_clock"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    settings = {"rounds": options.rounds, "seconds": options.seconds, "connections": options.connections,
                "instruction_rounds": 3, "span_rounds": 7}
    if options.quick:
        settings.update(rounds=1, seconds=1, instruction_rounds=1, span_rounds=1)
    started = datetime.datetime.now(datetime.timezone.utc)

    with tempfile.TemporaryDirectory(prefix="folia-bench-") as folder:
        docroot = os.path.join(folder, "www")
        os.makedirs(docroot)
        make_document(os.path.join(docroot, DOCUMENT), 16 * MIB)
        with open(os.path.join(docroot, DOCUMENT), "rb") as f:
            expected = f.read(8192)
        print("instructions per request", flush=True)
        counter, instructions = measure_instructions(options, docroot, settings["instruction_rounds"])
        print("requests per second through lighttpd", flush=True)
        throughput = measure_throughput(options, folder, docroot, expected, settings["rounds"], settings["seconds"])
        print("large spans", flush=True)
        spans = measure_large_spans(options, docroot, settings["span_rounds"])

    lines = tables(counter, instructions, throughput, spans, settings)
    print()
    print("\n".join(lines))
    os.makedirs(options.docs, exist_ok=True)
    draw_chart(os.path.join(options.docs, "benchmarks.png"), instructions, throughput)
    write_page(options, counter, lines, settings, started)
    print(f"\nwritten: {options.docs}/benchmarks.md, {options.docs}/benchmarks.png")


if __name__ == "__main__":
    main()
