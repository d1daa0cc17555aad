#!/usr/bin/env python3
"""What one request to folia.cgi costs, against its peers, in one run.

The measurements, each taken in rounds so that every ratio compares figures
of the same round; the tables give medians over the rounds:

- instructions from exec to exit for each kind of request: folia.cgi linked
  statically and dynamically, the static program built without the FastCGI
  responder mode, and the floor program (one fixed header, one write) under
  the same CGI environment;
- requests per second and latency through lighttpd, nginx and Apache, each
  started through the tests' server harness with the snippets in deploy/,
  driven by wrk at two loads, for an 8192-byte span: folia.cgi in CGI mode,
  in FastCGI mode with 1, 2 and 4 responders, and the server's own Range
  handling of the file, the ceiling; under lighttpd also the floor program
  and Perl and Python scripts giving the same span;
- inside one responder: instructions per request in the steady state
  (callgrind), and CPU time per request against a CGI process's;
- wall time and peak memory of 16 MiB and 256 MiB spans against cat of the
  same bytes, each into a pipe that a small reader drains, and the same spans
  from a responder over its socket.

Run through bench/run, which builds what this script is given.
"""

import argparse
import contextlib
import ctypes
import datetime
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass

# The tests' harness (tests/harness; bench/run puts tests/ on PYTHONPATH):
# the servers in front of the program, the FastCGI client and responder,
# and what /proc says of processes.
from harness import fastcgi_client, processes, servers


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
# The FastCGI responder mode against the CGI program and the servers.
LIGHTTPD_CGI_TARGET = 8.0         # FastCGI requests/s over mod_cgi's
LIGHTTPD_RANGE_TARGET = 0.25      # over lighttpd's own Range handling
NGINX_WRAPPER_TARGET = 25.0       # over one fcgiwrap process, 2 threads / 8 connections
NGINX_RANGE_TARGET = 0.33         # over nginx's own Range handling, 2 threads / 8 connections
RESPONDER_INSTRUCTION_TARGET = 0.5  # instructions per request over a CGI process's
RESPONDER_CPU_TARGET = 0.15       # CPU time per request over a CGI process's
FASTCGI_SPAN_TARGET = 1.0         # 16 MiB span time over cat's
BUILD_SLACK = 0.02                # the CGI program with the responder built in, over without

RESPONDERS = 4                    # responder processes under lighttpd and under nginx
NGINX_WORKERS = 4
SPAN = ";bytes=0-8191"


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
    programs = [("floor", options.floor), ("static", options.static), ("dynamic", options.dynamic),
                ("cgi_only", options.cgi_only)]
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
        # What the responder mode built in costs a CGI request: the default
        # static build over the one built without it, in the same round.
        row["build_ratio"] = statistics.median(c / o for c, o in zip(counts["static"], counts["cgi_only"]))
        rows.append(row)
        print(f"  instructions, {label}: floor {row['floor']:.0f}, static {row['static']:.0f} "
              f"({row['static_ratio']:.2f}x), dynamic {row['dynamic']:.0f} ({row['dynamic_ratio']:.2f}x), "
              f"without FastCGI {row['cgi_only']:.0f} (static {row['build_ratio']:.4f}x of it)", flush=True)
    return counter, rows


# --- Throughput through the three servers --------------------------------------

def interpreter(name):
    """Debian's interpreter, not a version manager's shim found first in PATH."""
    path = f"/usr/bin/{name}"
    return path if os.path.exists(path) else shutil.which(name)


def python_interpreter():
    return interpreter("python3")


def become_subreaper():
    """Makes the processes orphaned below this one its children, so that the
    run can tell at its end whether a server left one behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def end_leftovers():
    """Reaps the orphans that ended (a responder that lighttpd stopped and
    did not wait for), then ends and names any still running: once every
    server has been stopped, none should be."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    left = children_of(os.getpid())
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


def parse_duration(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def run_wrk(url, headers, seconds, connections, threads=2):
    command = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
               "--timeout", "10s"]
    for header in headers:
        command += ["-H", header]
    result = subprocess.run(command + [url], capture_output=True, text=True, timeout=seconds + 60)
    out = result.stdout
    if result.returncode != 0 or "Requests/sec" not in out:
        sys.exit(f"bench: wrk failed for {url}:\n{out}{result.stderr}")
    if "Non-2xx or 3xx responses" in out:
        sys.exit(f"bench: error responses from {url}:\n{out}")
    # Connections that the server closed or reset under wrk; Apache closes a
    # connection after its 100th request (MaxKeepAliveRequests).
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    latency = dict(re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M))
    return {
        "socket_errors": sum(map(int, errors.groups())) if errors else 0,
        "requests": int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1)),
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": parse_duration(latency["50"]),
        "p90": parse_duration(latency["90"]),
        "p99": parse_duration(latency["99"]),
    }


def load_name(load):
    threads, connections = load
    return f"-t {threads} -c {connections}"


def check_peer(name, url, headers, body):
    request = urllib.request.Request(url, headers=dict(h.split(": ", 1) for h in headers))
    with urllib.request.urlopen(request, timeout=10) as reply:
        got = reply.read()
    if got != body:
        sys.exit(f"bench: {name} gave {len(got)} bytes, not the span: {got[:80]!r}")


def cpu_times(pid):
    """A process's own utime + stime, and that of its children it has waited
    for, in seconds, from /proc/PID/stat; nothing for a process that has
    ended meanwhile."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0, 0.0
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def own_cpu(pids):
    return sum(cpu_times(pid)[0] for pid in pids)


def load_average():
    return os.getloadavg()[0]


def metered_wrk(peer, seconds, load):
    """run_wrk, with the CPU time that the server and the program spent over
    the run (from the peer's meter, cumulative seconds of each, None where
    there is no program) per request and in cores kept busy."""
    before = peer.meter()
    started = time.monotonic()
    result = run_wrk(peer.url, peer.headers, seconds, load[1], load[0])
    elapsed = time.monotonic() - started
    after = peer.meter()
    for key, first, last in zip(("server", "program"), before, after):
        if first is not None:
            result[f"{key}_cpu"] = (last - first) / result["requests"]
            result[f"{key}_cores"] = (last - first) / elapsed
    return result


def run_rounds(title, peers, loads, rounds, seconds, load_seen):
    """Every peer at every load, in rounds; results[load][peer] holds one
    figure per round. The 1-minute load average at each round goes into
    `load_seen`."""
    for peer in peers:
        check_peer(peer.name, peer.url, peer.headers, peer.body)
        for threads, connections in loads:
            run_wrk(peer.url, peer.headers, 1, connections, threads)  # warm-up
    results = {load: {peer.name: [] for peer in peers} for load in loads}
    for round_number in range(rounds):
        for load in loads:
            # Each peer runs twice, in an order and its mirror image, so that a
            # load on the machine that rises or falls through the round weighs
            # alike on every peer's mean.
            load_seen.append(load_average())
            runs = {}
            for peer in peers + peers[::-1]:
                runs.setdefault(peer.name, []).append(metered_wrk(peer, seconds, load))
            for name in runs:
                results[load][name].append({key: statistics.mean(run[key] for run in runs[name])
                                            for key in runs[name][0]})
            print(f"  {title} round {round_number + 1}, {load_name(load)} (load {load_seen[-1]:.1f}): " + ", ".join(
                f"{peer.short} {results[load][peer.name][-1]['rps']:.0f}/s" for peer in peers), flush=True)
    return results


def paired_ratio(runs, reference):
    """The median over the rounds of one peer's requests/s over another's of
    the same round."""
    return statistics.median(r["rps"] / f["rps"] for r, f in zip(runs, reference))


def summarise(results, peers, cgi_mode, ceiling):
    """Table rows per load: medians, and ratios per round to the server's CGI
    mode and to its own Range handling."""
    table = {}
    for load, by_peer in results.items():
        rows = []
        for peer in peers:
            runs = by_peer[peer.name]
            row = {
                "peer": peer.name,
                "short": peer.short,
                "rps": statistics.median(r["rps"] for r in runs),
                "cgi_ratio": paired_ratio(runs, by_peer[cgi_mode]),
                "range_ratio": paired_ratio(runs, by_peer[ceiling]),
            }
            for key in ("p50", "p90", "p99", "server_cpu", "server_cores", "program_cpu", "program_cores"):
                row[key] = statistics.median(r[key] for r in runs) if key in runs[0] else None
            # Each round's figure is the mean of two runs: twice it is their sum.
            row["socket_errors"] = round(2 * sum(r["socket_errors"] for r in runs))
            row["requests"] = round(2 * sum(r["requests"] for r in runs))
            rows.append(row)
        table[load] = rows
    return table


@dataclass
class Peer:
    name: str
    short: str  # for the progress lines
    url: str
    headers: list
    body: bytes
    meter: object  # () -> (server CPU seconds, program CPU seconds or None)


SERVERS = ("lighttpd", "nginx", "apache")
SERVER_TITLES = {"lighttpd": "lighttpd", "nginx": "nginx", "apache": "Apache"}
# How each server runs the CGI program.
CGI_MODES = {"lighttpd": "folia.cgi through mod_cgi", "nginx": "folia.cgi through fcgiwrap (1 process)",
             "apache": "folia.cgi through mod_cgid"}
CGI_SHORT = {"lighttpd": "mod_cgi", "nginx": "fcgiwrap", "apache": "mod_cgid"}
RESPONDER_COUNTS = (1, 2, 4)
# nginx's workers: the tests run one; Debian's nginx.conf has one per core.
NGINX_WORKERS = 4
# Debian's fcgiwrap service runs one fcgiwrap process, the CGI snippet's.
FCGIWRAP_PROCESSES = 1


def shipped_counts():
    """The responder counts of the shipped setups and of the suites, each with
    where it comes from: lighttpd's snippet's max-procs; for Apache and nginx
    the systemd service's multiwatch, and the suites' spawn-fcgi and
    multiwatch."""
    counts = {name: {} for name in SERVERS}
    found = re.search(r'"max-procs" => (\d+)', servers.deploy_snippet("lighttpd", "fastcgi"))
    if found:
        counts["lighttpd"][int(found.group(1))] = "the shipped snippet's max-procs"
    service = os.path.join(servers.DEPLOY, "systemd", "folia-cgi.service")
    found = None
    if os.path.exists(service):
        with open(service) as f:
            found = re.search(r"multiwatch -f (\d+)", f.read())
    for name in ("nginx", "apache"):
        if found:
            counts[name][int(found.group(1))] = "the shipped systemd service's"
        tested = servers.RESPONDERS[name]
        counts[name][tested] = ", ".join(filter(None, (counts[name].get(tested), "as the suites start them")))
    return counts


def fastcgi_label(count, origin):
    label = f"folia.cgi FastCGI, {count} responder{'s' if count > 1 else ''}"
    return f"{label} ({origin})" if origin else label


def range_label(name):
    return f"{SERVER_TITLES[name]} Range request (the ceiling)"


def start_server(stack, name, docroot, program, mode, responders=None, snippet=None):
    extra = {"workers": NGINX_WORKERS} if name == "nginx" else {}
    server = stack.enter_context(servers.start(name, docroot, program, mode=mode, snippet=snippet,
                                               responders=responders, **extra))
    return server


def lighttpd_peer_lines():
    """lighttpd's CGI snippet, and mod_cgi for the floor program and the Perl
    and Python scripts beside folia.cgi."""
    return servers.deploy_snippet("lighttpd", "cgi") + f"""
$HTTP["url"] =~ "^/cgi-bin/(floor\\.cgi|span\\.p[ly])(/|$)" {{
    cgi.assign = (".cgi" => "", ".pl" => "{interpreter('perl')}", ".py" => "{python_interpreter()}")
}}
"""


def server_meter(server):
    """() -> the server's own CPU seconds so far, read from the processes of
    its session: lighttpd's one process; nginx's workers; Apache's processes,
    which its parent starts and ends under load, and those that ended (in
    the parent's waited-for time)."""
    leader = server.sessions[-1]
    if server.name == "lighttpd":
        return lambda: cpu_times(leader)[0]
    if server.name == "nginx":
        workers = [pid for pid in processes.session_members(leader, "nginx") if int(pid) != leader]
        return lambda: own_cpu(workers)
    return lambda: own_cpu(processes.session_members(leader, "apache2")) + cpu_times(leader)[1]


def cgi_program_meter(server):
    """() -> the CGI processes' CPU seconds so far, or None where the server
    does not count them: lighttpd's waited-for time, and fcgiwrap's own with
    the CGI processes it has waited for. mod_cgid's daemon lets its CGI
    processes go unwaited (its children's time stays 0), so Apache has none."""
    if server.name == "lighttpd":
        return lambda: cpu_times(server.sessions[-1])[1]
    if server.name == "nginx":
        wrappers = processes.session_members(server.sessions[0], "fcgiwrap")
        return lambda: sum(sum(cpu_times(pid)) for pid in wrappers)
    return lambda: None


def measure_server(name, options, docroot, expected, settings, shipped):
    """The server's CGI mode, its FastCGI mode with each responder count and
    its own Range handling of the file, every one started at once through
    the tests' server harness and measured in the same rounds."""
    target = f"/cgi-bin/folia.cgi/{DOCUMENT}{SPAN}"
    with contextlib.ExitStack() as stack:
        cgi = start_server(stack, name, docroot, options.static, "cgi",
                           responders=FCGIWRAP_PROCESSES if name == "nginx" else None,
                           snippet=lighttpd_peer_lines() if name == "lighttpd" else None)
        cgi_server, cgi_program = server_meter(cgi), cgi_program_meter(cgi)
        peers = []
        if name == "lighttpd":
            meter = lambda: (cgi_server(), cgi_program())  # noqa: E731
            peers += [
                Peer("floor program (static C++)", "floor", f"{cgi.base_url}/cgi-bin/floor.cgi/{DOCUMENT}{SPAN}",
                     [], b"", meter),
                Peer("Perl CGI", "Perl", f"{cgi.base_url}/cgi-bin/span.pl/{DOCUMENT}{SPAN}", [], expected, meter),
                Peer("Python CGI", "Python", f"{cgi.base_url}/cgi-bin/span.py/{DOCUMENT}{SPAN}", [], expected,
                     meter),
            ]
        peers.append(Peer(CGI_MODES[name], CGI_SHORT[name], cgi.base_url + target, [], expected,
                          lambda: (cgi_server(), cgi_program())))
        fastcgi = {}
        for count in RESPONDER_COUNTS:
            server = start_server(stack, name, docroot, options.static, "fastcgi", responders=count)
            responders = [int(pid) for pid in servers.responders(server, count)]
            if len(responders) != count:
                sys.exit(f"bench: {name} ran {len(responders)} responders, not {count}")
            fastcgi[count] = fastcgi_label(count, shipped[name].get(count))
            peers.append(Peer(fastcgi[count], f"FastCGI, {count}",
                              server.base_url + target, [], expected,
                              (lambda own, pids: lambda: (own(), own_cpu(pids)))(server_meter(server), responders)))
        peers.append(Peer(range_label(name), "own Range", f"{cgi.base_url}/{DOCUMENT}", ["Range: bytes=0-8191"],
                          expected, lambda: (cgi_server(), None)))
        load_seen = []
        results = run_rounds(SERVER_TITLES[name], peers, settings["loads"], settings["rounds"],
                             settings["seconds"], load_seen)
    return {"table": summarise(results, peers, CGI_MODES[name], range_label(name)), "results": results,
            "fastcgi": fastcgi, "load": load_seen}


def measure_throughput(options, docroot, expected, settings):
    cgi = os.path.join(docroot, "cgi-bin")
    os.makedirs(cgi)
    for source, target in ((options.floor, "floor.cgi"), (os.path.join(options.peers, "span.pl"), "span.pl"),
                           (os.path.join(options.peers, "span.py"), "span.py")):
        shutil.copy(source, os.path.join(cgi, target))
        os.chmod(os.path.join(cgi, target), 0o755)
    shipped = shipped_counts()
    return {name: measure_server(name, options, docroot, expected, settings, shipped) for name in SERVERS}



# --- Inside the responder ----------------------------------------------------------

@contextlib.contextmanager
def responder(program, folder, wrapper=()):
    """One folia.cgi responder on a listening unix socket of its own, as a
    process manager starts it, under `wrapper` (valgrind) when one is given;
    ended and removed with the block."""
    started = fastcgi_client.Responder(program, folder, wrapper=wrapper)
    try:
        yield started
    finally:
        started.remove()


def responder_cpu(started):
    """utime and stime of a responder from /proc/PID/stat, in seconds."""
    with open(f"/proc/{started.process.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def fastcgi_drive(socket_path, parameters, count, keep=False):
    """Sends the same request `count` times, each after the previous reply
    has ended; with `keep`, all on one connection. Returns the STDOUT bytes
    received in all, and raises on a reply whose status is not 0."""
    message = fastcgi_client.request_bytes(parameters, keep=keep)
    received = 0
    connection = None
    try:
        for _ in range(count):
            if connection is None:
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                connection.connect(socket_path)
            connection.sendall(message)
            reply = fastcgi_client.read_reply(connection)
            if reply.app_status != 0 or reply.protocol_status != 0:
                raise RuntimeError(f"reply with status {reply.app_status}/{reply.protocol_status}: "
                                   f"{reply.stdout[:120]!r}")
            received += len(reply.stdout)
            if not keep:
                connection.close()
                connection = None
    finally:
        if connection is not None:
            connection.close()
    return received


def fastcgi_parameters(root, suffix, document=DOCUMENT):
    """A request's FastCGI parameters: the CGI variables lighttpd sets."""
    return cgi_environment(root, suffix, document)


def check_fastcgi_reply(started, parameters, wanted, label):
    reply = started.ask(parameters)
    if reply.app_status != 0 or reply.protocol_status != 0 or bytes(reply.stdout) != wanted:
        sys.exit(f"bench: the responder gave a wrong reply for the {label} (status {reply.app_status}/"
                 f"{reply.protocol_status}, {len(reply.stdout)} bytes): {bytes(reply.stdout[:120])!r}")


def annotate(path):
    """Self instructions per function from a callgrind profile."""
    result = subprocess.run(["callgrind_annotate", "--threshold=100", path], capture_output=True, text=True,
                            timeout=120)
    functions = {}
    for count, name in re.findall(r"^\s*([\d,]+) \([ \d.]+%\)\s+(.+?)(?: \[.*\])?$", result.stdout, re.M):
        if name == "PROGRAM TOTALS":
            continue
        name = name.split(":", 1)[1] if name.startswith("???:") else name
        functions[name] = functions.get(name, 0) + int(count.replace(",", ""))
    return functions


def measure_responder_instructions(options, folder, root, expected, requests):
    """Instructions per request in the steady state: one responder under
    callgrind answering 1 request, another answering 1 + `requests`; the
    difference over `requests` leaves out start-up, end and the first
    request's one-time costs."""
    parameters = fastcgi_parameters(root, SPAN)
    wanted = OCTET_HEADER + expected
    totals, profiles = {}, {}
    for count in (1, 1 + requests):
        profile = os.path.join(folder, f"responder-{count}.callgrind")
        wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}"]
        with responder(options.static, folder, wrapper) as started:
            check_fastcgi_reply(started, parameters, wanted, "span of 8192 bytes")
            received = fastcgi_drive(started.path, parameters, count - 1)
            if received != (count - 1) * len(wanted):
                sys.exit(f"bench: the responder gave {received} bytes for {count - 1} requests")
            status = started.stop()
            log = started.standard_error().decode(errors="replace")
        found = re.search(r"Collected : (\d+)", log)
        if not found or status != 0:
            sys.exit(f"bench: no instruction count from the responder (status {status}):\n{log[-2000:]}")
        totals[count] = int(found.group(1))
        profiles[count] = annotate(profile)
    first, last = totals[1], totals[1 + requests]
    per_request = (last - first) / requests
    functions = []
    for name in set(profiles[1]) | set(profiles[1 + requests]):
        cost = (profiles[1 + requests].get(name, 0) - profiles[1].get(name, 0)) / requests
        if cost > 0:
            functions.append((cost, name))
    functions.sort(reverse=True)
    print(f"  responder instructions: {per_request:.0f} per request over {requests} requests "
          f"(start-up and first request {first})", flush=True)
    return {"per_request": per_request, "first": first, "requests": requests, "functions": functions}


def cgi_cpu_seconds(program, env, runs, wanted):
    """A CGI request's CPU time: utime + stime of each process from wait4,
    averaged over `runs` processes, each with its output drained."""
    total = 0.0
    for _ in range(runs):
        reader, writer = os.pipe()
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0), (os.POSIX_SPAWN_DUP2, writer, 1),
                   (os.POSIX_SPAWN_CLOSE, reader), (os.POSIX_SPAWN_CLOSE, writer)]
        pid = os.posix_spawn(program, [program], env, file_actions=actions)
        os.close(writer)
        received = 0
        while True:
            data = os.read(reader, MIB)
            if not data:
                break
            received += len(data)
        os.close(reader)
        _, status, usage = os.wait4(pid, 0)
        if status != 0 or received != wanted:
            sys.exit(f"bench: a CGI run gave {received} bytes with status {status}")
        total += usage.ru_utime + usage.ru_stime
    return total / runs


def measure_cpu(options, folder, root, expected, rounds, requests, cgi_runs):
    """CPU time per request: a responder's utime + stime over `requests`
    requests against CGI processes' own, alternating which goes first."""
    parameters = fastcgi_parameters(root, SPAN)
    wanted = OCTET_HEADER + expected
    env = cgi_environment(root, SPAN)
    runs = {"responder": [], "cgi": []}
    system = []  # the responder's stime share of each round
    with responder(options.static, folder) as started:
        check_fastcgi_reply(started, parameters, wanted, "span of 8192 bytes")
        fastcgi_drive(started.path, parameters, requests // 10)  # warm-up
        cgi_cpu_seconds(options.static, env, cgi_runs // 10, len(wanted))

        def responder_run():
            user, kernel = responder_cpu(started)
            fastcgi_drive(started.path, parameters, requests)
            after_user, after_kernel = responder_cpu(started)
            total = after_user - user + after_kernel - kernel
            system.append((after_kernel - kernel) / total if total > 0 else 0.0)
            return total / requests

        def cgi_run():
            return cgi_cpu_seconds(options.static, env, cgi_runs, len(wanted))

        contenders = [("responder", responder_run), ("cgi", cgi_run)]
        for round_number in range(rounds):
            for name, run in contenders[::1 if round_number % 2 else -1]:
                runs[name].append(run())
    row = {
        "responder": statistics.median(runs["responder"]),
        "cgi": statistics.median(runs["cgi"]),
        "ratio": statistics.median(r / c for r, c in zip(runs["responder"], runs["cgi"])),
        "system": statistics.median(system),
        "requests": requests,
        "cgi_runs": cgi_runs,
    }
    print(f"  CPU per request: responder {row['responder'] * 1e6:.1f} us ({row['system']:.0%} system), "
          f"CGI process {row['cgi'] * 1e6:.1f} us ({row['ratio']:.3f}x)", flush=True)
    return row


# --- Large spans -----------------------------------------------------------------

def clock(options, command, env, expected_bytes):
    result = subprocess.run([options.span_clock, "1"] + command, env=env, capture_output=True, text=True,
                            timeout=300)
    seconds, rss_kib, count, status = result.stdout.split()
    if int(status) != 0 or int(count) != expected_bytes:
        sys.exit(f"bench: {command[0]} gave {count} bytes with status {status}, not {expected_bytes}")
    return float(seconds), int(rss_kib) * KIB


def fastcgi_clock(options, socket_path, parameters, expected_bytes):
    result = subprocess.run([options.fastcgi_clock, "1", socket_path] + [f"{k}={v}" for k, v in parameters.items()],
                            capture_output=True, text=True, timeout=300)
    fields = result.stdout.split()
    if result.returncode != 0 or len(fields) != 4 or int(fields[1]) != expected_bytes or fields[2:] != ["0", "0"]:
        sys.exit(f"bench: the responder's span gave {result.stdout.strip()!r} {result.stderr.strip()!r}, "
                 f"not {expected_bytes} bytes")
    return float(fields[0])


def measure_large_spans(options, folder, root, rounds):
    cat = shutil.which("cat")
    rows = []
    for size in (16 * MIB, 256 * MIB):
        name = f"doc{size // MIB}"
        path = os.path.join(root, name)
        if not os.path.exists(path):
            make_document(path, size)
        env = cgi_environment(root, f";bytes=0-{size - 1}", name)
        runs = {"cat": [], "folia": [], "fastcgi": []}
        # A responder of its own for each size, so that its peak memory is
        # that span's.
        with responder(options.static, folder) as started:
            with open(path, "rb") as f:
                check_fastcgi_reply(started, env, OCTET_HEADER + f.read(), f"span of {size // MIB} MiB")
            contenders = [
                ("cat", lambda: clock(options, [cat, path], os.environ.copy(), size)),
                ("folia", lambda: clock(options, [options.static], env, size + len(OCTET_HEADER))),
                ("fastcgi", lambda: (fastcgi_clock(options, started.path, env, size + len(OCTET_HEADER)), 0)),
            ]
            for contender, run in contenders:  # page cache warm-up
                run()
            for round_number in range(rounds):
                for contender, run in contenders[::1 if round_number % 2 else -1]:
                    runs[contender].append(run())
            fastcgi_rss = processes.status_field(started.process.pid, "VmHWM") * KIB
        touched = subprocess.run([options.span_clock, "--touch", str(rounds), str(size)], capture_output=True,
                                 text=True, check=True, timeout=300).stdout.split()
        row = {
            "span": f"{size // MIB} MiB",
            "touch": statistics.median(float(t) for t in touched),
            "size": size,
            "cat_time": statistics.median(t for t, _ in runs["cat"]),
            "folia_time": statistics.median(t for t, _ in runs["folia"]),
            "fastcgi_time": statistics.median(t for t, _ in runs["fastcgi"]),
            "ratio": statistics.median(f[0] / c[0] for f, c in zip(runs["folia"], runs["cat"])),
            "fastcgi_ratio": statistics.median(f[0] / c[0] for f, c in zip(runs["fastcgi"], runs["cat"])),
            "cat_rss": max(r for _, r in runs["cat"]),
            "folia_rss": max(r for _, r in runs["folia"]),
            "fastcgi_rss": fastcgi_rss,
        }
        rows.append(row)
        print(f"  {row['span']} span: cat {row['cat_time'] * 1e3:.1f} ms, folia.cgi {row['folia_time'] * 1e3:.1f} ms "
              f"({row['ratio']:.2f}x), peak RSS {row['folia_rss'] / MIB:.1f} MiB; FastCGI "
              f"{row['fastcgi_time'] * 1e3:.1f} ms ({row['fastcgi_ratio']:.2f}x)", flush=True)
    return rows


# --- Report ----------------------------------------------------------------------------

def first_line(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except OSError:
        return "not found"
    return (result.stdout or result.stderr).strip().splitlines()[0] if (result.stdout or result.stderr) else "?"


def package_version(name):
    try:
        result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True,
                                timeout=30)
    except OSError:
        return "?"
    return result.stdout.strip() or "not installed"


def source():
    """The commit the programs were built from, and whether the tree that
    built them differed from it."""
    def git(*args):
        try:
            return subprocess.run(["git", "-C", os.path.dirname(servers.DEPLOY), *args], capture_output=True,
                                  text=True, timeout=30).stdout.strip()
        except OSError:
            return ""
    commit = git("rev-parse", "--short", "HEAD")
    if not commit:
        return "not a git tree"
    changed = git("status", "--porcelain", "--", "src", "CMakeLists.txt", "cmake", "CMakePresets.json")
    return f"commit {commit}" + (", with uncommitted changes to the build's sources" if changed else "")


def machine(load):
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
        ("load average (1 min) at the start of the run, highest at a throughput round, at the end",
         f"{load['start']:.2f}, {load['highest']:.2f}, {load['end']:.2f}"),
        ("source", source()),
        ("kernel", f"{platform.system()} {platform.release()}"),
        ("C library", " ".join(platform.libc_ver())),
        ("compiler", first_line(["g++", "--version"])),
        ("web servers", f"{first_line(['lighttpd', '-v'])}; {first_line(['nginx', '-v'])}; "
                        f"{first_line([servers.which('apache2') or 'apache2', '-v'])}"),
        ("FastCGI tools", f"libfcgi {package_version('libfcgi-dev')} (linked in), "
                          f"fcgiwrap {package_version('fcgiwrap')}, {first_line(['spawn-fcgi', '-v'])}, "
                          f"multiwatch {package_version('multiwatch')}"),
        ("load generator", first_line(["wrk", "-v"])),
        ("instruction counter", first_line(["valgrind", "--version"])),
        ("Perl", first_line(["perl", "-e", "print $^V"])),
        ("Python (the CGI peer's and the FastCGI client's)", first_line([python_interpreter(), "--version"])),
    ]


def kilo(n):
    return f"{n / 1000:,.1f} k"


def milliseconds(seconds):
    return f"{seconds * 1e3:.2f} ms"


def microseconds(seconds):
    return f"{seconds * 1e6:,.1f} µs"


def verdict(ok):
    return "met" if ok else "**missed**"


def throughput_table(title, rows, server):
    def cpu(r, key):
        if r[f"{key}_cpu"] is None:
            return "— | —"
        return f"{microseconds(r[f'{key}_cpu'])} | {r[f'{key}_cores']:.2f}"
    lines = [
        "",
        title,
        "",
        f"| server side | requests/s | against CGI mode | against Range | latency p50 | p90 | p99 "
        f"| {server} CPU per request | {server} busy (cores) | program CPU per request | program busy (cores) |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(f"| {r['peer']} | {r['rps']:,.0f} | {r['cgi_ratio']:.2f}x | {r['range_ratio']:.2f}x "
                     f"| {milliseconds(r['p50'])} | {milliseconds(r['p90'])} | {milliseconds(r['p99'])} "
                     f"| {cpu(r, 'server')} | {cpu(r, 'program')} |")
    errors = [f"{r['peer']} {r['socket_errors']:,} in {r['requests']:,} requests" for r in rows if r["socket_errors"]]
    if errors:
        lines += ["", "Connections that wrk counted as socket errors over the rounds: " + "; ".join(errors) + "."]
    return lines


THROUGHPUT_TITLES = {
    "lighttpd": "lighttpd: mod_cgi, mod_fastcgi and its own Range handling",
    "nginx": f"nginx ({NGINX_WORKERS} workers): fcgiwrap, FastCGI responders and its own Range handling",
    "apache": "Apache (event MPM): mod_cgid, mod_proxy_fcgi and its own Range handling",
}
# The responder count that the FastCGI targets are set for.
TARGET_RESPONDERS = 4
FLOOR = "floor program (static C++)"


def throughput_targets(throughput, loads):
    """The target rows of the throughput runs, each ratio taken per round."""
    def ratio(name, load, peer, reference):
        by_peer = throughput[name]["results"][load]
        return paired_ratio(by_peer[peer], by_peer[reference])
    narrow = loads[0]
    floor = ratio("lighttpd", narrow, CGI_MODES["lighttpd"], FLOOR)
    lines = [f"| requests per second through lighttpd's mod_cgi at least {THROUGHPUT_TARGET}x the floor program's "
             f"| {floor:.2f}x | {verdict(floor >= THROUGHPUT_TARGET)} |"]
    # (server, what the requests go through, load, reference row, its name here, target)
    cases = [case for load in loads for case in (
        ("lighttpd", "lighttpd's mod_fastcgi", load, CGI_MODES["lighttpd"], "mod_cgi's", LIGHTTPD_CGI_TARGET),
        ("lighttpd", "lighttpd's mod_fastcgi", load, range_label("lighttpd"), "lighttpd's own Range handling",
         LIGHTTPD_RANGE_TARGET))]
    cases += [("nginx", "nginx", narrow, CGI_MODES["nginx"], "one fcgiwrap process", NGINX_WRAPPER_TARGET),
              ("nginx", "nginx", narrow, range_label("nginx"), "nginx's own Range handling", NGINX_RANGE_TARGET)]
    for name, through, load, reference, against, target in cases:
        value = ratio(name, load, throughput[name]["fastcgi"][TARGET_RESPONDERS], reference)
        lines.append(f"| requests per second through {through}, {TARGET_RESPONDERS} responders, at least "
                     f"{target:g}x {against}, `{load_name(load)}` | {value:.2f}x | {verdict(value >= target)} |")
    return lines


def tables(counter, instructions, throughput, spans, responder, cpu, settings):
    lines = []
    loads = settings["loads"]
    worst = max(instructions, key=lambda r: r["static_ratio"])
    worst_span = max(spans, key=lambda r: r["ratio"])
    memory_over = max(r["folia_rss"] - r["size"] for r in spans)
    worst_build = max(instructions, key=lambda r: abs(r["build_ratio"] - 1))
    cgi_span = next(r for r in instructions if r["kind"] == "span of 8192 bytes")
    instruction_ratio = responder["per_request"] / cgi_span["static"]
    span16 = next(r for r in spans if r["size"] == 16 * MIB)
    lines += [
        "| target | measured | |",
        "|---|---|---|",
        f"| instructions per request at most {INSTRUCTION_TARGET}x the floor program's, every kind "
        f"| worst {worst['static_ratio']:.2f}x ({worst['kind']}) | {verdict(worst['static_ratio'] <= INSTRUCTION_TARGET)} |",
        f"| large spans within {SPAN_TIME_TARGET}x the time of cat "
        f"| worst {worst_span['ratio']:.2f}x ({worst_span['span']}) | {verdict(worst_span['ratio'] <= SPAN_TIME_TARGET)} |",
        f"| peak memory at most the span size plus 2 MiB "
        f"| worst span + {memory_over / MIB:.2f} MiB | {verdict(memory_over <= SPAN_MEMORY_SLACK)} |",
        f"| CGI instructions per request with the FastCGI mode built in within {BUILD_SLACK:.0%} of the build "
        f"without it, every kind | worst {worst_build['build_ratio']:.4f}x ({worst_build['kind']}) "
        f"| {verdict(abs(worst_build['build_ratio'] - 1) <= BUILD_SLACK)} |",
    ]
    lines += throughput_targets(throughput, loads)
    lines += [
        f"| instructions per request inside a responder at most {RESPONDER_INSTRUCTION_TARGET:g}x a CGI "
        f"process's, span of 8192 bytes | {instruction_ratio:.2f}x ({kilo(responder['per_request'])} against "
        f"{kilo(cgi_span['static'])}) | {verdict(instruction_ratio <= RESPONDER_INSTRUCTION_TARGET)} |",
        f"| CPU time per request of a responder at most {RESPONDER_CPU_TARGET:g}x a CGI process's, "
        f"span of 8192 bytes | {cpu['ratio']:.3f}x ({microseconds(cpu['responder'])} against "
        f"{microseconds(cpu['cgi'])}) | {verdict(cpu['ratio'] <= RESPONDER_CPU_TARGET)} |",
        f"| 16 MiB span from a responder over its socket within {FASTCGI_SPAN_TARGET:g}x the time of cat "
        f"| {span16['fastcgi_ratio']:.2f}x | {verdict(span16['fastcgi_ratio'] <= FASTCGI_SPAN_TARGET)} |",
        "",
        f"### Instructions per request ({counter}, exec to exit, median of {settings['instruction_rounds']} runs)",
        "",
        "| request | floor program | folia.cgi static | ratio | folia.cgi dynamic | ratio "
        "| static without FastCGI | with over without |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in instructions:
        lines.append(f"| {r['kind']} | {kilo(r['floor'])} | {kilo(r['static'])} | {r['static_ratio']:.2f}x "
                     f"| {kilo(r['dynamic'])} | {r['dynamic_ratio']:.2f}x | {kilo(r['cgi_only'])} "
                     f"| {r['build_ratio']:.4f}x |")
    runs = f"2 runs of {settings['seconds']} s per round, median of {settings['rounds']} rounds"
    for name in SERVERS:
        for load in loads:
            lines += throughput_table(f"### 8192-byte span through {THROUGHPUT_TITLES[name]} "
                                      f"(`wrk {load_name(load)}`, {runs})",
                                      throughput[name]["table"][load], SERVER_TITLES[name])
    lines += [
        "",
        "### Inside one responder, span of 8192 bytes",
        "",
        "| per request | CGI process, exec to exit | FastCGI responder, steady state | ratio |",
        "|---|---:|---:|---:|",
        f"| instructions (callgrind; responder: {responder['requests']:,} requests) | {kilo(cgi_span['static'])} "
        f"| {kilo(responder['per_request'])} | {instruction_ratio:.2f}x |",
        f"| CPU time, utime + stime (responder: {cpu['requests']:,} requests; CGI: {cpu['cgi_runs']:,} processes; "
        f"median of {settings['cpu_rounds']} rounds) | {microseconds(cpu['cgi'])} | {microseconds(cpu['responder'])}, "
        f"{cpu['system']:.0%} of it system time | {cpu['ratio']:.3f}x |",
        "",
        f"Where a responder's request goes (callgrind, self instructions per request in the steady state; "
        f"start-up and the first request took {kilo(responder['first'])}):",
        "",
        "| function | instructions per request | share |",
        "|---|---:|---:|",
    ]
    shown = responder["functions"][:12]
    for cost, name in shown:
        lines.append(f"| `{name.replace('|', '/')}` | {cost:,.0f} | {cost / responder['per_request']:.1%} |")
    rest = sum(cost for cost, _ in responder["functions"][len(shown):])
    lines.append(f"| everything else | {rest:,.0f} | {rest / responder['per_request']:.1%} |")
    lines += [
        "",
        f"### Large spans into a pipe, and from a responder over its socket (median of {settings['span_rounds']} rounds)",
        "",
        "| span | cat | folia.cgi | time ratio | FastCGI responder | time ratio "
        "| first touch of that much fresh memory | cat peak RSS | folia.cgi peak RSS | folia.cgi RSS over the span "
        "| responder peak RSS |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in spans:
        lines.append(f"| {r['span']} | {milliseconds(r['cat_time'])} | {milliseconds(r['folia_time'])} "
                     f"| {r['ratio']:.2f}x | {milliseconds(r['fastcgi_time'])} | {r['fastcgi_ratio']:.2f}x "
                     f"| {milliseconds(r['touch'])} | {r['cat_rss'] / MIB:.1f} MiB | {r['folia_rss'] / MIB:.1f} MiB "
                     f"| {(r['folia_rss'] - r['size']) / MIB:.2f} MiB | {r['fastcgi_rss'] / MIB:.1f} MiB |")
    return lines


def draw_chart(path, instructions, throughput, spans, responder, cpu, settings):
    def label(text):
        return text.replace('"', "'")
    loads = settings["loads"]
    data = ["$instructions << EOD"]
    data += [f"\"{label(r['kind'])}\" {r['floor'] / 1000:.1f} {r['static'] / 1000:.1f} {r['dynamic'] / 1000:.1f} "
             f"{r['cgi_only'] / 1000:.1f}" for r in instructions]
    for server in SERVERS:
        table = throughput[server]["table"]
        data += ["EOD", f"${server} << EOD"]
        data += [f"\"{label(row['short'])}\" " + " ".join(f"{next(r for r in table[load] if r['peer'] == row['peer'])['rps']:.0f}"
                                                        for load in loads)
                 for row in table[loads[0]]]
    # Each server's FastCGI rows at the wider load over its own Range handling.
    wide = loads[-1]
    data += ["EOD", "$scaling << EOD"]
    for count in RESPONDER_COUNTS:
        ratios = [next(r["range_ratio"] for r in throughput[server]["table"][wide]
                       if r["peer"] == throughput[server]["fastcgi"][count]) for server in SERVERS]
        data.append(f"\"{count} responder{'s' if count > 1 else ''}\" " + " ".join(f"{x:.3f}" for x in ratios))
    cgi_span = next(r for r in instructions if r["kind"] == "span of 8192 bytes")
    span16 = next(r for r in spans if r["size"] == 16 * MIB)
    data += ["EOD", "$responder << EOD",
             f"\"instructions (thousands)\" NaN {cgi_span['static'] / 1000:.1f} {responder['per_request'] / 1000:.1f}",
             f"\"CPU time (µs)\" NaN {cpu['cgi'] * 1e6:.1f} {cpu['responder'] * 1e6:.1f}",
             f"\"16 MiB span (ms)\" {span16['cat_time'] * 1e3:.2f} {span16['folia_time'] * 1e3:.2f} "
             f"{span16['fastcgi_time'] * 1e3:.2f}",
             "EOD"]
    def bar_labels(columns, format_):
        # A value over each bar of a clustered histogram: with gap 1, the
        # bars of a cluster are 1 / (columns + 1) wide around its middle.
        # Thousands are written as such, to fit over a bar.
        width = 1 / (columns + 1)
        return ", ".join(f"'' using ($0 + {(column - (columns - 1) / 2) * width:.4f}):{column + 2}:"
                         f"(${column + 2} >= 1000 ? sprintf(\"%.1fk\", ${column + 2} / 1000) : "
                         f"sprintf(\"{format_}\", ${column + 2})) with labels offset 0,0.7 font \",8\" notitle"
                         for column in range(columns))

    def throughput_plot(block):
        return ", ".join((f"{block} using 2:xtic(1)" if column == 0 else f"'' using {column + 2}")
                         + f" title \"wrk {load_name(load)}\"" for column, load in enumerate(loads)) \
            + ", " + bar_labels(len(loads), "%.0f")
    script = "\n".join(data) + f"""
set terminal pngcairo noenhanced size 1400,1650 font "sans,10"
set output "{path}"
set multiplot layout 3,2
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
     '' using 4 title "folia.cgi dynamic", '' using 5 title "static without FastCGI"
set title "Inside one responder against a CGI process, span of 8192 bytes; 16 MiB span against cat"
set logscale y
set yrange [1:*]
set offsets 0, 0, graph 0.3, 0
set xtics rotate by 0
plot $responder using 2:xtic(1) title "cat" linecolor rgb "#999999", '' using 3 title "CGI process", \\
     '' using 4 title "FastCGI responder", {bar_labels(3, '%.1f')}
set xtics rotate by -30
set yrange [100:*]
set format y "%.0f"
set offsets 0, 0, graph 0.2, 0
set title "8192-byte span through lighttpd: requests per second (log scale)"
plot {throughput_plot('$lighttpd')}
set title "8192-byte span through nginx ({NGINX_WORKERS} workers): requests per second (log scale)"
plot {throughput_plot('$nginx')}
set title "8192-byte span through Apache: requests per second (log scale)"
plot {throughput_plot('$apache')}
set title "FastCGI requests per second over the server's own Range handling (wrk {load_name(wide)})"
unset logscale y
set yrange [0:*]
set format y "%.2f"
set xtics rotate by 0
plot $scaling using 2:xtic(1) title "lighttpd", '' using 3 title "nginx", '' using 4 title "Apache", \\
     {bar_labels(len(SERVERS), '%.2f')}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def write_page(options, counter, lines, settings, started):
    loads = " and ".join(f"`wrk {load_name(load)}`" for load in settings["loads"])
    page = [
        "# folia.cgi benchmarks",
        "",
        "What one request costs: a CGI program starts once per request, so the cost of starting and ending",
        "the process is the floor, and the program should add little to it. Started on a listening socket,",
        "the same binary is a FastCGI responder that answers request after request in one process, which",
        "the FastCGI rows measure. Written by `bench/run` (see the README's Performance section); every",
        "ratio compares figures of the same run.",
        "",
        f"Run on {started:%Y-%m-%d %H:%M} UTC, {settings['minutes']:.0f} minutes.",
        "",
        "| machine | |",
        "|---|---|",
    ]
    page += [f"| {key} | {value} |" for key, value in machine(settings["load"])]
    page += ["", "![Instructions per request, inside the responder, and requests per second](benchmarks.png)",
             "", "## Results", ""]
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
        "- **With and without FastCGI**: a third build tree, `-DFOLIA_FASTCGI=OFF`, gives the static CGI "
        "program alone; each of its runs is counted in the same round as the default static build's, "
        "under the same environment, with standard input `/dev/null`, and the ratio is taken per round.",
        "- **Throughput**: each server is started through the tests' server harness (`tests/harness/servers.py`), "
        "so it runs the very snippet in `deploy/` that the suites test, with its own config, pid file and logs "
        "(an access log too) on a free loopback port, as `www-data` when run as root. Per server one instance "
        "runs the program in CGI mode and one more runs it in FastCGI mode for each responder count "
        f"({', '.join(map(str, RESPONDER_COUNTS))}), all started before the rounds; each is asked for "
        "`/cgi-bin/folia.cgi/doc;bytes=0-8191`, and the CGI instance itself answers `GET /doc` with "
        f"`Range: bytes=0-8191` (206), the ceiling. Loads {loads}. Every answer is checked against the "
        "document's first 8192 bytes (the floor program's is its empty body) before the runs. In each round "
        "every row runs twice at each load, in one order and then in its mirror image, and its figure is the "
        "mean of the two, so that load rising or falling through the round weighs alike on all; each ratio "
        "is against the figure of the same round, and the table gives the medians over the rounds. The "
        "servers take turns: lighttpd's rounds, then nginx's, then Apache's. A FastCGI row says where its "
        "count is the one a shipped setup or the suites use.",
        "- **lighttpd**: mod_cgi through the CGI snippet (the program reached through a link in the "
        "document root), with the floor program and the Perl and Python scripts beside it; mod_fastcgi "
        "through the FastCGI snippet with its `max-procs` set to the count: lighttpd starts the responders "
        "itself from `bin-path`, each on a socket of its own, and connects once per request.",
        f"- **nginx**: {NGINX_WORKERS} workers (the suites run one; Debian's `nginx.conf` has one per core). "
        f"The CGI snippet passes the request to `fcgiwrap -c {FCGIWRAP_PROCESSES}` on a private socket "
        "that spawn-fcgi makes (one process, as Debian's fcgiwrap service runs it; it forks and runs the CGI "
        "program per request); the FastCGI snippet to the responders on one socket that spawn-fcgi makes and "
        "`multiwatch -f N` fills, as the README's command does (the shipped systemd service runs "
        "multiwatch on its socket alike). `fastcgi_keep_conn` is off, so nginx "
        "connects once per request.",
        "- **Apache**: the event MPM with its defaults; mod_cgid through the CGI snippet (`ScriptAlias`), "
        "mod_proxy_fcgi through the FastCGI snippet to responders started as for nginx; a connection per "
        "request.",
        "- **CPU columns of the throughput tables**: utime + stime from `/proc/PID/stat` before and after "
        "each wrk run, of the server itself (lighttpd's one process; nginx's workers; every Apache process, "
        "mod_cgid's daemon among them, and those that its parent ended meanwhile) and of the program: for "
        "mod_cgi the CGI processes lighttpd has waited for (its cutime + cstime; the fork is lighttpd's "
        "own), for fcgiwrap its processes' own with the CGI processes they have waited for, for FastCGI the "
        "responders' own. mod_cgid's daemon forks the CGI processes, but their time never reaches its "
        "waited-for time, so Apache's CGI row has no program column (the fork is in Apache's). Per request "
        "is over wrk's count of completed requests, busy is over the run's wall time in cores; the counts "
        "are clock ticks, so a 2-second run at one core is 200 of them.",
        f"- **Inside the responder**: the tests' FastCGI client in Python (`tests/harness/fastcgi_client.py`) "
        "sends Responder "
        "requests with the same 19 variables as parameters over a unix socket, a connection per request as "
        "the servers do, each after the previous END_REQUEST. Instructions: one responder under callgrind "
        f"answers 1 request, another 1 + {settings['responder_requests']:,}; the difference of their totals "
        "over the extra requests is the steady-state count (the per-function table is the same difference "
        "of callgrind_annotate's self counts), set against the CGI process's count of the same request "
        "above. CPU time: utime + stime of one responder from `/proc/PID/stat` (clock ticks) across "
        f"{settings['cpu_requests']:,} requests after a warm-up, against the utime + stime from `wait4` of "
        f"{settings['cgi_runs']:,} CGI processes of the same request (spawned with their output drained); "
        "rounds alternate which goes first. The client's speed bounds only the wall time, not what the "
        "responder spends. The kernel splits a process's time into user and system by sampling at clock "
        "ticks, which is meaningful over the responder's many requests and not for a process that lives "
        "a fraction of a tick, so only the responder's split is shown.",
        "- **Large spans**: `bench/span_clock.c` forks the program with its standard output on a pipe, "
        "drains the pipe in 1 MiB reads and takes the wall time to exit and the peak RSS from `wait4`; "
        "`cat` reads the same file of exactly the span's size. The file is in the page cache; rounds "
        "alternate which goes first. The first-touch column is the time to write one byte to "
        "every page of a fresh anonymous mapping of the span's size (4 KiB pages), which any program that "
        "reads the span whole pays and `cat`, reusing one 128 KiB buffer, does not.",
        "- **Large spans from a responder**: `bench/fastcgi_clock.c`, a FastCGI client in C, connects to a "
        "responder's unix socket, sends one request (built before the clock starts) and drains the reply's "
        "records through one 1 MiB buffer; the time runs from sending to the END_REQUEST record. One "
        "responder per span size, started before the rounds, its whole reply checked once against the "
        "document; it takes its turn in the same rounds as `cat` and the CGI program. Its peak RSS is "
        "VmHWM from `/proc/PID/status` after the rounds.",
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
    parser.add_argument("--cgi-only", required=True, help="the static program built with -DFOLIA_FASTCGI=OFF")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--span-clock", required=True)
    parser.add_argument("--fastcgi-clock", required=True)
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
    for name in ("static", "dynamic", "cgi_only", "floor", "span_clock", "fastcgi_clock"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    settings = {"rounds": options.rounds, "seconds": options.seconds,
                "loads": [(2, options.connections), (4, options.wide_connections)],
                "instruction_rounds": 3, "span_rounds": 7, "responder_requests": 10000,
                "cpu_requests": 20000, "cgi_runs": 2000, "cpu_rounds": 5}
    if options.quick:
        settings.update(rounds=1, seconds=1, instruction_rounds=1, span_rounds=1, responder_requests=1000,
                        cpu_requests=2000, cgi_runs=200, cpu_rounds=1)
    started = datetime.datetime.now(datetime.timezone.utc)
    clock_started = time.monotonic()
    load = {"start": load_average()}
    print(f"load average (1 min) at the start: {load['start']:.2f}", flush=True)
    become_subreaper()

    with tempfile.TemporaryDirectory(prefix="folia-bench-") as folder:
        # The servers read the documents as www-data when run as root.
        os.chmod(folder, 0o755)
        docroot = os.path.join(folder, "www")
        os.makedirs(docroot)
        make_document(os.path.join(docroot, DOCUMENT), 16 * MIB)
        with open(os.path.join(docroot, DOCUMENT), "rb") as f:
            expected = f.read(8192)
        print("instructions per request", flush=True)
        counter, instructions = measure_instructions(options, docroot, settings["instruction_rounds"])
        print("requests per second through lighttpd, nginx and Apache", flush=True)
        throughput = measure_throughput(options, docroot, expected, settings)
        print("inside the responder", flush=True)
        responder = measure_responder_instructions(options, folder, docroot, expected,
                                                   settings["responder_requests"])
        cpu = measure_cpu(options, folder, docroot, expected, settings["cpu_rounds"], settings["cpu_requests"],
                          settings["cgi_runs"])
        print("large spans", flush=True)
        spans = measure_large_spans(options, folder, docroot, settings["span_rounds"])
    end_leftovers()
    load.update(end=load_average(), highest=max(x for name in SERVERS for x in throughput[name]["load"]))
    settings.update(load=load, minutes=(time.monotonic() - clock_started) / 60)
    print(f"load average (1 min) at the end: {load['end']:.2f}, highest at a throughput round "
          f"{load['highest']:.2f}; {settings['minutes']:.1f} minutes", flush=True)

    lines = tables(counter, instructions, throughput, spans, responder, cpu, settings)
    print()
    print("\n".join(lines))
    os.makedirs(options.docs, exist_ok=True)
    draw_chart(os.path.join(options.docs, "benchmarks.png"), instructions, throughput, spans, responder, cpu,
               settings)
    write_page(options, counter, lines, settings, started)
    print(f"\nwritten: {options.docs}/benchmarks.md, {options.docs}/benchmarks.png")


if __name__ == "__main__":
    main()
