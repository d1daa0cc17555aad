"""Requests per second and latency through lighttpd, nginx and Apache, each
started through the tests' server harness with the snippets in deploy/ and
driven by wrk at two loads, for one span: folia.cgi in CGI mode, in FastCGI
mode with each responder count (over the connections the shipped snippet
keeps, where the server can keep them, and at the shipped count over a
connection per request too), and the server's own Range handling of the
file, the ceiling; under lighttpd also the floor program and Perl and Python
scripts giving the same span. With the CPU time the server and the program
spent per request."""

import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass

from harness import processes, servers
from workload import DOCUMENT, SPAN, SPAN_LENGTH

SERVERS = ("lighttpd", "nginx", "apache")
SERVER_TITLES = {"lighttpd": "lighttpd", "nginx": "nginx", "apache": "Apache"}
# How each server runs the CGI program.
CGI_MODES = {"lighttpd": "folia.cgi through mod_cgi",
             "nginx": f"folia.cgi through fcgiwrap ({servers.SERVICE_FCGIWRAP_PROCESSES} process)",
             "apache": "folia.cgi through mod_cgid"}
CGI_SHORT = {"lighttpd": "mod_cgi", "nginx": "fcgiwrap", "apache": "mod_cgid"}
TITLES = {
    "lighttpd": "lighttpd: mod_cgi, mod_fastcgi and its own Range handling",
    "nginx": f"nginx ({servers.MANY_WORKERS} workers): fcgiwrap, FastCGI responders and its own Range handling",
    "apache": "Apache (event MPM): mod_cgid, mod_proxy_fcgi and its own Range handling",
}
FLOOR = "floor program (static C++)"


def shipped_counts():
    """The responder counts of the shipped setups and of the suites, per
    server, each with where it comes from."""
    counts = {}
    for name in SERVERS:
        shipped, origin = servers.shipped_responders(name)
        counts[name] = {shipped: origin}
        tested = servers.RESPONDERS[name]
        counts[name][tested] = ", ".join(filter(None, (counts[name].get(tested), "as the suites start them")))
    return counts


def responder_counts():
    """The FastCGI rows' responder counts: one, the suites' and the shipped
    setups'."""
    return sorted({1, servers.SPAWNED_RESPONDERS, *(servers.shipped_responders(name)[0] for name in SERVERS)})


def interpreter(name):
    """Debian's interpreter, not a version manager's shim found first in PATH."""
    path = f"/usr/bin/{name}"
    return path if os.path.exists(path) else shutil.which(name)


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


def own_cpu(pids):
    return sum(processes.cpu_seconds(pid)[0] for pid in pids)


def metered_wrk(peer, seconds, load):
    """run_wrk, with the CPU time that the server and the program spent over
    the run (from the peer's meter, cumulative seconds of each, None where
    there is no program) per request and in cores kept busy."""
    before, events = peer.meter(), peer.events() if peer.events else None
    started = time.monotonic()
    result = run_wrk(peer.url, peer.headers, seconds, load[1], load[0])
    elapsed = time.monotonic() - started
    after = peer.meter()
    for key, first, last in zip(("server", "program"), before, after):
        if first is not None:
            result[f"{key}_cpu"] = (last - first) / result["requests"]
            result[f"{key}_cores"] = (last - first) / elapsed
    if events is not None:
        result["events"] = (peer.events() - events) / result["requests"]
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
            load_seen.append(os.getloadavg()[0])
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
            for key in ("p50", "p90", "p99", "server_cpu", "server_cores", "program_cpu", "program_cores",
                        "events"):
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
    events: object = None  # () -> how often something the table counts has happened so far


def fastcgi_label(count, origin, how=""):
    label = f"folia.cgi FastCGI, {count} responder{'s' if count > 1 else ''}{how}"
    return f"{label} ({origin})" if origin else label


# How each server's shipped FastCGI snippet reaches the responders, and the
# change to it that makes it open a connection per request: nginx without
# fastcgi_keep_conn (its upstream's keepalive then keeps nothing), Apache
# with enablereuse off. lighttpd 1.4 opens one per request whatever it is
# told.
KEPT = {"nginx": ", kept connections", "apache": ", kept connections"}
PER_REQUEST = {"nginx": ("    fastcgi_keep_conn on;\n", ""), "apache": ("enablereuse=on", "enablereuse=off")}


def changed_snippet(name, mode, old, new):
    """The shipped snippet of server `name` with `old` replaced by `new`."""
    shipped = servers.deploy_snippet(name, mode)
    if old not in shipped:
        sys.exit(f"bench: the {name} {mode} snippet no longer holds {old.strip()!r}")
    return shipped.replace(old, new)


def range_label(name):
    return f"{SERVER_TITLES[name]} Range request (the ceiling)"


def start_server(stack, name, docroot, program, mode, responders=None, snippet=None):
    extra = {"workers": servers.MANY_WORKERS} if name == "nginx" else {}
    return stack.enter_context(servers.start(name, docroot, program, mode=mode, snippet=snippet,
                                             responders=responders, **extra))


def lighttpd_peer_lines():
    """lighttpd's CGI snippet, and mod_cgi for the floor program and the Perl
    and Python scripts beside folia.cgi."""
    return servers.deploy_snippet("lighttpd", "cgi") + f"""
$HTTP["url"] =~ "^/cgi-bin/(floor\\.cgi|span\\.p[ly])(/|$)" {{
    cgi.assign = (".cgi" => "", ".pl" => "{interpreter('perl')}", ".py" => "{interpreter('python3')}")
}}
"""


def server_meter(server):
    """() -> the server's own CPU seconds so far, read from the processes of
    its session: lighttpd's one process; nginx's workers; Apache's processes,
    which its parent starts and ends under load, and those that ended (in
    the parent's waited-for time)."""
    leader = server.sessions[-1]
    if server.name == "lighttpd":
        return lambda: processes.cpu_seconds(leader)[0]
    if server.name == "nginx":
        workers = [pid for pid in processes.session_members(leader, "nginx") if int(pid) != leader]
        return lambda: own_cpu(workers)
    return lambda: own_cpu(processes.session_members(leader, "apache2")) + processes.cpu_seconds(leader)[1]


def cgi_program_meter(server):
    """() -> the CGI processes' CPU seconds so far, or None where the server
    does not count them: lighttpd's waited-for time, and fcgiwrap's own with
    the CGI processes it has waited for. mod_cgid's daemon lets its CGI
    processes go unwaited (its children's time stays 0), so Apache has none."""
    if server.name == "lighttpd":
        return lambda: processes.cpu_seconds(server.sessions[-1])[1]
    if server.name == "nginx":
        wrappers = processes.session_members(server.sessions[0], "fcgiwrap")
        return lambda: sum(sum(processes.cpu_seconds(pid)) for pid in wrappers)
    return lambda: None


def measure_server(name, options, docroot, expected, settings, shipped):
    """The server's CGI mode, its FastCGI mode with each responder count and
    its own Range handling of the file, every one started at once through
    the tests' server harness and measured in the same rounds."""
    target = f"/cgi-bin/folia.cgi/{DOCUMENT}{SPAN}"
    with contextlib.ExitStack() as stack:
        cgi = start_server(stack, name, docroot, options.static, "cgi",
                           responders=servers.SERVICE_FCGIWRAP_PROCESSES if name == "nginx" else None,
                           snippet=lighttpd_peer_lines() if name == "lighttpd" else None)
        cgi_server, cgi_program = server_meter(cgi), cgi_program_meter(cgi)
        peers = []
        if name == "lighttpd":
            meter = lambda: (cgi_server(), cgi_program())  # noqa: E731
            peers += [
                Peer(FLOOR, "floor", f"{cgi.base_url}/cgi-bin/floor.cgi/{DOCUMENT}{SPAN}", [], b"", meter),
                Peer("Perl CGI", "Perl", f"{cgi.base_url}/cgi-bin/span.pl/{DOCUMENT}{SPAN}", [], expected, meter),
                Peer("Python CGI", "Python", f"{cgi.base_url}/cgi-bin/span.py/{DOCUMENT}{SPAN}", [], expected,
                     meter),
            ]
        peers.append(Peer(CGI_MODES[name], CGI_SHORT[name], cgi.base_url + target, [], expected,
                          lambda: (cgi_server(), cgi_program())))
        fastcgi, per_request = {}, {}

        def fastcgi_peer(count, label, short, snippet=None):
            server = start_server(stack, name, docroot, options.static, "fastcgi", responders=count,
                                  snippet=snippet)
            responders = [int(pid) for pid in servers.responders(server, count)]
            if len(responders) != count:
                sys.exit(f"bench: {name} ran {len(responders)} responders, not {count}")
            peers.append(Peer(label, short, server.base_url + target, [], expected,
                              (lambda own, pids: lambda: (own(), own_cpu(pids)))(server_meter(server), responders)))

        for count in responder_counts():
            fastcgi[count] = fastcgi_label(count, shipped[name].get(count), KEPT.get(name, ""))
            fastcgi_peer(count, fastcgi[count], f"FastCGI, {count}" + (" kept" if name in KEPT else ""))
        if name in PER_REQUEST:
            count = servers.shipped_responders(name)[0]
            per_request[count] = fastcgi_label(count, None, ", a connection per request")
            fastcgi_peer(count, per_request[count], f"FastCGI, {count} per request",
                         changed_snippet(name, "fastcgi", *PER_REQUEST[name]))
        peers.append(Peer(range_label(name), "own Range", f"{cgi.base_url}/{DOCUMENT}",
                          [f"Range: bytes=0-{SPAN_LENGTH - 1}"], expected, lambda: (cgi_server(), None)))
        load_seen = []
        results = run_rounds(SERVER_TITLES[name], peers, settings["loads"], settings["rounds"],
                             settings["seconds"], load_seen)
    return {"table": summarise(results, peers, CGI_MODES[name], range_label(name)), "results": results,
            "fastcgi": fastcgi, "per_request": per_request, "load": load_seen}


def measure(options, docroot, expected, settings):
    """{server: its measure_server} for each of SERVERS, in turn."""
    cgi = os.path.join(docroot, "cgi-bin")
    os.makedirs(cgi)
    for source, target in ((options.floor, "floor.cgi"), (os.path.join(options.peers, "span.pl"), "span.pl"),
                           (os.path.join(options.peers, "span.py"), "span.py")):
        shutil.copy(source, os.path.join(cgi, target))
        os.chmod(os.path.join(cgi, target), 0o755)
    shipped = shipped_counts()
    return {name: measure_server(name, options, docroot, expected, settings, shipped) for name in SERVERS}


def ratio(result, name, load, peer, reference):
    """One row's requests/s over another's under server `name`, per round,
    the median."""
    by_peer = result[name]["results"][load]
    return paired_ratio(by_peer[peer], by_peer[reference])


def shipped_row(result, name):
    """The FastCGI row of the shipped setup's responder count."""
    return result[name]["fastcgi"][servers.shipped_responders(name)[0]]


def milliseconds(seconds):
    return f"{seconds * 1e3:.2f} ms"


def microseconds(seconds):
    return f"{seconds * 1e6:,.1f} µs"


def server_table(title, rows, server):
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


def tables(result, settings):
    lines = []
    runs = f"2 runs of {settings['seconds']} s per round, median of {settings['rounds']} rounds"
    for name in SERVERS:
        for load in settings["loads"]:
            lines += server_table(f"### {SPAN_LENGTH}-byte span through {TITLES[name]} (`wrk {load_name(load)}`, "
                                  f"{runs})", result[name]["table"][load], SERVER_TITLES[name])
    return lines


def method(result, settings):
    loads = " and ".join(f"`wrk {load_name(load)}`" for load in settings["loads"])
    return [
        "- **Throughput**: each server is started through the tests' server harness (`tests/harness/servers.py`), "
        "so it runs the very snippet in `deploy/` that the suites test, with its own config, pid file and logs "
        "(an access log too) on a free loopback port, as `www-data` when run as root. Per server one instance "
        "runs the program in CGI mode and one more runs it in FastCGI mode for each responder count "
        f"({', '.join(map(str, responder_counts()))}), all started before the rounds; each is asked for "
        f"`/cgi-bin/folia.cgi/{DOCUMENT}{SPAN}`, and the CGI instance itself answers `GET /{DOCUMENT}` with "
        f"`Range: bytes=0-{SPAN_LENGTH - 1}` (206), the ceiling. Loads {loads}. Every answer is checked against the "
        f"document's first {SPAN_LENGTH} bytes (the floor program's is its empty body) before the runs. In each round "
        "every row runs twice at each load, in one order and then in its mirror image, and its figure is the "
        "mean of the two, so that load rising or falling through the round weighs alike on all; each ratio "
        "is against the figure of the same round, and the table gives the medians over the rounds. The "
        "servers take turns: lighttpd's rounds, then nginx's, then Apache's. A FastCGI row says where its "
        "count is the one a shipped setup or the suites use.",
        "- **lighttpd**: mod_cgi through the CGI snippet (the program reached through a link in the "
        "document root), with the floor program and the Perl and Python scripts beside it; mod_fastcgi "
        "through the FastCGI snippet with its `max-procs` set to the count: lighttpd starts the responders "
        "itself from `bin-path`, each on a socket of its own, and connects once per request (lighttpd 1.4.69 "
        "sets no FCGI_KEEP_CONN: strace of a responder shows flags 0 in every BEGIN_REQUEST and an accept for "
        "each of three requests on one HTTP connection).",
        f"- **nginx**: {servers.MANY_WORKERS} workers (the suites run {servers.WORKERS}; Debian's `nginx.conf` has "
        "one per core). "
        f"The CGI snippet passes the request to `fcgiwrap -c {servers.SERVICE_FCGIWRAP_PROCESSES}` on a private "
        "socket that spawn-fcgi makes (one process, as Debian's fcgiwrap service runs it; it forks and runs the CGI "
        "program per request); the FastCGI snippet to the responders on one socket that spawn-fcgi makes and "
        "`multiwatch -f N` fills, as the README's command does (the shipped systemd service runs "
        "multiwatch on its socket alike). The snippet keeps its connections (`fastcgi_keep_conn on`, with the "
        "upstream's `keepalive` of `deploy/nginx/folia-cgi-responders.conf`); the row of a connection per "
        "request is the same snippet without `fastcgi_keep_conn`.",
        "- **Apache**: the event MPM with its defaults; mod_cgid through the CGI snippet (`ScriptAlias`), "
        "mod_proxy_fcgi through the FastCGI snippet to responders started as for nginx, its connections kept "
        "(`enablereuse=on`); the row of a connection per request is the same snippet with `enablereuse=off`.",
        "- **CPU columns of the throughput tables**: utime + stime from `/proc/PID/stat` before and after "
        "each wrk run, of the server itself (lighttpd's one process; nginx's workers; every Apache process, "
        "mod_cgid's daemon among them, and those that its parent ended meanwhile) and of the program: for "
        "mod_cgi the CGI processes lighttpd has waited for (its cutime + cstime; the fork is lighttpd's "
        "own), for fcgiwrap its processes' own with the CGI processes they have waited for, for FastCGI the "
        "responders' own. mod_cgid's daemon forks the CGI processes, but their time never reaches its "
        "waited-for time, so Apache's CGI row has no program column (the fork is in Apache's). Per request "
        "is over wrk's count of completed requests, busy is over the run's wall time in cores; the counts "
        "are clock ticks, so a 2-second run at one core is 200 of them.",
    ]
