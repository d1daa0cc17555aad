"""Large spans: wall time and peak memory of 16 MiB, 256 MiB and 1 GiB spans
from the CGI program against cat of the same bytes, each into a pipe that a
small reader drains, and the same spans from a responder over its socket,
with the responder's peak memory."""

import os
import shutil
import statistics
import subprocess
import sys

from harness import processes
from workload import KIB, MIB, OCTET_HEADER, cgi_environment, check_fastcgi_reply, make_document, responder

SIZES = (16 * MIB, 256 * MIB, 1024 * MIB)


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


def measure(options, folder, root, rounds):
    cat = shutil.which("cat")
    rows = []
    for size in SIZES:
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
                check_fastcgi_reply(started, env, OCTET_HEADER + f.read(), f"span of {span_name(size)}")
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
            "span": span_name(size),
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
        print(f"  {span_name(size)} span: cat {row['cat_time'] * 1e3:.1f} ms, folia.cgi {row['folia_time'] * 1e3:.1f} ms "
              f"({row['ratio']:.2f}x), peak RSS {row['folia_rss'] / MIB:.1f} MiB; FastCGI "
              f"{row['fastcgi_time'] * 1e3:.1f} ms ({row['fastcgi_ratio']:.2f}x)", flush=True)
    return rows


def span_name(size):
    return f"{size // MIB} MiB" if size < 1024 * MIB else f"{size // (1024 * MIB)} GiB"


def size_row(rows, size):
    return next(r for r in rows if r["size"] == size)


def milliseconds(seconds):
    return f"{seconds * 1e3:.2f} ms"


def tables(rows, settings):
    lines = [
        "",
        f"### Large spans into a pipe, and from a responder over its socket (median of {settings['span_rounds']} "
        "rounds)",
        "",
        "| span | cat | folia.cgi | time ratio | FastCGI responder | time ratio "
        "| first touch of that much fresh memory | cat peak RSS | folia.cgi peak RSS | folia.cgi RSS over the span "
        "| responder peak RSS |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(f"| {r['span']} | {milliseconds(r['cat_time'])} | {milliseconds(r['folia_time'])} "
                     f"| {r['ratio']:.2f}x | {milliseconds(r['fastcgi_time'])} | {r['fastcgi_ratio']:.2f}x "
                     f"| {milliseconds(r['touch'])} | {r['cat_rss'] / MIB:.1f} MiB | {r['folia_rss'] / MIB:.1f} MiB "
                     f"| {(r['folia_rss'] - r['size']) / MIB:.2f} MiB | {r['fastcgi_rss'] / MIB:.1f} MiB |")
    return lines


def method(rows, settings):
    return [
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
        "VmHWM from `/proc/PID/status` after the rounds: a span past the responder's kept buffer is read and "
        "sent in pieces as its connection drains.",
    ]
