"""The responder's own cost of one request, with no web server: instructions
per request in the steady state (callgrind), and CPU time per request
against a CGI process's, each over a connection per request and over one
kept connection."""

import functools
import os
import re
import socket
import statistics
import subprocess
import sys

from harness import fastcgi_client, processes
from workload import MIB, OCTET_HEADER, SPAN, cgi_environment, check_fastcgi_reply, responder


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


def measure_instructions(options, folder, root, expected, requests, keep=False):
    """Instructions per request in the steady state: one responder under
    callgrind answering 1 request, another answering 1 + `requests` (with
    `keep`, all on one kept connection); the difference over `requests`
    leaves out start-up, end and the first request's one-time costs."""
    parameters = cgi_environment(root, SPAN)
    wanted = OCTET_HEADER + expected
    totals, profiles = {}, {}
    for count in (1, 1 + requests):
        profile = os.path.join(folder, f"responder-{count}{'-kept' if keep else ''}.callgrind")
        wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}"]
        with responder(options.static, folder, wrapper) as started:
            check_fastcgi_reply(started, parameters, wanted, "span of 8192 bytes")
            received = fastcgi_drive(started.path, parameters, count - 1, keep)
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
    print(f"  responder instructions{' on a kept connection' if keep else ''}: {per_request:.0f} per request over "
          f"{requests} requests (start-up and first request {first})", flush=True)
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
    requests, on a connection each and on one kept connection, against CGI
    processes' own and the floor responder's (bench/fastcgi_floor.c, the
    same two ways), in rounds that turn which goes first."""
    parameters = cgi_environment(root, SPAN)
    wanted = OCTET_HEADER + expected
    ways = ("responder", "kept", "floor", "floor_kept")
    runs = {name: [] for name in ways + ("cgi",)}
    system = {name: [] for name in ways}  # each responder's stime share of each round
    with responder(options.static, folder) as started, responder(options.fastcgi_floor, folder) as floor:
        check_fastcgi_reply(started, parameters, wanted, "span of 8192 bytes")
        for one in (started, floor):
            fastcgi_drive(one.path, parameters, requests // 10)  # warm-up
        cgi_cpu_seconds(options.static, parameters, cgi_runs // 10, len(wanted))

        def responder_run(name, one, keep):
            before = processes.stat_fields(one.process.pid)
            fastcgi_drive(one.path, parameters, requests, keep)
            after = processes.stat_fields(one.process.pid)
            user, kernel = after.user - before.user, after.system - before.system
            system[name].append(kernel / (user + kernel) if user + kernel > 0 else 0.0)
            return (user + kernel) / requests

        def cgi_run():
            return cgi_cpu_seconds(options.static, parameters, cgi_runs, len(wanted))

        contenders = [(name, functools.partial(responder_run, name, one, keep))
                      for name, one, keep in (("responder", started, False), ("kept", started, True),
                                              ("floor", floor, False), ("floor_kept", floor, True))]
        contenders.append(("cgi", cgi_run))
        for round_number in range(rounds):
            turn = round_number % len(contenders)
            for name, run in contenders[turn:] + contenders[:turn]:
                runs[name].append(run())
    row = {
        "cgi": statistics.median(runs["cgi"]),
        "requests": requests,
        "cgi_runs": cgi_runs,
    }
    for name in ways:
        row[name] = statistics.median(runs[name])
        row[name + "_ratio"] = statistics.median(r / c for r, c in zip(runs[name], runs["cgi"]))
        row[name + "_system"] = statistics.median(system[name])
    print(f"  CPU per request: responder {row['responder'] * 1e6:.1f} us ({row['responder_system']:.0%} system), "
          f"on a kept connection {row['kept'] * 1e6:.1f} us ({row['kept_system']:.0%} system), the floor "
          f"responder {row['floor'] * 1e6:.1f} us and {row['floor_kept'] * 1e6:.1f} us kept, CGI process "
          f"{row['cgi'] * 1e6:.1f} us", flush=True)
    return row


def measure(options, folder, root, expected, settings):
    requests = settings["responder_requests"]
    return {"instructions": measure_instructions(options, folder, root, expected, requests),
            "kept_instructions": measure_instructions(options, folder, root, expected, requests, keep=True),
            "cpu": measure_cpu(options, folder, root, expected, settings["cpu_rounds"], settings["cpu_requests"],
                               settings["cgi_runs"])}


def microseconds(seconds):
    return f"{seconds * 1e6:,.1f} µs"


def kilo(n):
    return f"{n / 1000:,.1f} k"


def tables(result, cgi_instructions, settings):
    """The section's tables; `cgi_instructions` is a CGI process's count of
    the same request."""
    cpu = result["cpu"]
    lines = [
        "",
        "### Inside one responder, span of 8192 bytes",
        "",
        "| per request | CGI process, exec to exit | responder, a connection per request | ratio "
        "| responder, one kept connection | ratio |",
        "|---|---:|---:|---:|---:|---:|",
        f"| instructions (callgrind; responder: {result['instructions']['requests']:,} requests) "
        f"| {kilo(cgi_instructions)} | {kilo(result['instructions']['per_request'])} "
        f"| {result['instructions']['per_request'] / cgi_instructions:.2f}x "
        f"| {kilo(result['kept_instructions']['per_request'])} "
        f"| {result['kept_instructions']['per_request'] / cgi_instructions:.2f}x |",
        f"| CPU time, utime + stime (responder: {cpu['requests']:,} requests; CGI: {cpu['cgi_runs']:,} processes; "
        f"median of {settings['cpu_rounds']} rounds) | {microseconds(cpu['cgi'])} "
        f"| {microseconds(cpu['responder'])}, {cpu['responder_system']:.0%} of it system time "
        f"| {cpu['responder_ratio']:.3f}x | {microseconds(cpu['kept'])}, {cpu['kept_system']:.0%} of it system time "
        f"| {cpu['kept_ratio']:.3f}x |",
        f"| CPU time of the floor responder (`bench/fastcgi_floor.c`: reads the records, writes a reply made "
        f"at its start; same rounds) | | {microseconds(cpu['floor'])}, {cpu['floor_system']:.0%} of it system time "
        f"| {cpu['floor_ratio']:.3f}x | {microseconds(cpu['floor_kept'])}, {cpu['floor_kept_system']:.0%} of it "
        f"system time | {cpu['floor_kept_ratio']:.3f}x |",
    ]
    for key, how in (("kept_instructions", "on one kept connection"), ("instructions", "a connection per request")):
        instructions = result[key]
        lines += [
            "",
            f"Where a responder's request goes, {how} (callgrind, self instructions per request in the steady "
            f"state; start-up and the first request took {kilo(instructions['first'])}):",
            "",
            "| function | instructions per request | share |",
            "|---|---:|---:|",
        ]
        shown = instructions["functions"][:12]
        for cost, name in shown:
            lines.append(f"| `{name.replace('|', '/')}` | {cost:,.0f} | {cost / instructions['per_request']:.1%} |")
        rest = sum(cost for cost, _ in instructions["functions"][len(shown):])
        lines.append(f"| everything else | {rest:,.0f} | {rest / instructions['per_request']:.1%} |")
    return lines


def method(result, settings):
    return [
        "- **Inside the responder**: the tests' FastCGI client in Python (`tests/harness/fastcgi_client.py`) "
        "sends Responder "
        "requests with the same 19 variables as parameters over a unix socket, each after the previous "
        "END_REQUEST: on a connection each, as lighttpd sends them, and all on one connection kept with "
        "FCGI_KEEP_CONN, as nginx and Apache send them over the shipped snippets. Instructions: one responder "
        f"under callgrind answers 1 request, another 1 + {settings['responder_requests']:,}; the difference of "
        "their totals "
        "over the extra requests is the steady-state count (the per-function table is the same difference "
        "of callgrind_annotate's self counts), set against the CGI process's count of the same request "
        "above. CPU time: utime + stime of one responder from `/proc/PID/stat` (clock ticks) across "
        f"{settings['cpu_requests']:,} requests after a warm-up (each way), against the utime + stime from "
        f"`wait4` of {settings['cgi_runs']:,} CGI processes of the same request (spawned with their output "
        "drained), and against the floor responder's (`bench/fastcgi_floor.c`: one connection at a time, blocking "
        "reads of the records up to the empty FCGI_PARAMS, one write of a reply of the same size made at its "
        "start, no file opened): what the kernel's hand-offs with a client that waits for each reply cost any "
        "responder. Rounds turn which goes first. The client's speed bounds only the wall time, not what the "
        "responder spends. The kernel splits a process's time into user and system by sampling at clock "
        "ticks, which is meaningful over the responder's many requests and not for a process that lives "
        "a fraction of a tick, so only the responder's split is shown.",
    ]
