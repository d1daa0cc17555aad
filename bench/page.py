"""The page the run writes, docs/benchmarks.md: the machine's facts, the
chart (docs/benchmarks.png), the targets, each measurement's tables and how
it was taken, and the notes of bench/notes.md."""

import os
import platform
import subprocess

import front_ends
import instructions
import nginx_spans
import responder
import spans
import tcp
import targets
import throughput
from harness import processes, servers
from workload import MIB

SECTIONS = (("instructions", instructions), ("throughput", throughput), ("front_ends", front_ends),
            ("nginx_spans", nginx_spans),
            ("responder", responder), ("spans", spans), ("tcp", tcp))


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
            return subprocess.run(["git", "-C", servers.ROOT, *args], capture_output=True, text=True,
                                  timeout=30).stdout.strip()
        except OSError:
            return ""
    commit = git("rev-parse", "--short", "HEAD")
    if not commit:
        return "not a git tree"
    changed = git("status", "--porcelain", "--", "src", "CMakeLists.txt", "cmake", "CMakePresets.json")
    return f"commit {commit}" + (", with uncommitted changes to the build's sources" if changed else "")


def handoff(program, trips=20000):
    """The microseconds of one round trip between two processes that wait on
    each other (bench/handoff.c), the median of three runs."""
    times = []
    for _ in range(3):
        result = subprocess.run([program, str(trips)], capture_output=True, text=True, check=True, timeout=120)
        times.append(float(result.stdout))
    return sorted(times)[1]


def idle_handling():
    """How an idle core waits: the cpuidle driver, and for haltpoll (a
    virtual machine's guest) how long it polls before it halts."""
    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return None
    driver = read("/sys/devices/system/cpu/cpuidle/current_driver") or "none"
    poll = read("/sys/module/haltpoll/parameters/guest_halt_poll_ns")
    return driver + (f", guest_halt_poll_ns {poll}" if driver == "haltpoll" and poll is not None else "")


def machine(load):
    return [
        ("CPU", f"{processes.processor()}, {os.cpu_count()} logical cores"),
        ("memory", f"{processes.total_memory() / (1 << 30):.1f} GiB"),
        ("load average (1 min) at the start of the run, highest at a throughput round, at the end",
         f"{load['start']:.2f}, {load['highest']:.2f}, {load['end']:.2f}"),
        ("a hand-off between two processes on two cores (pipe round trip, `bench/handoff.c`), at the start "
         "and at the end", f"{load['handoff_start']:.1f} µs, {load['handoff_end']:.1f} µs"),
        ("idle cores wait by (cpuidle driver)", idle_handling()),
        ("source", source()),
        ("kernel", f"{platform.system()} {platform.release()}"),
        ("C library", " ".join(platform.libc_ver())),
        ("compiler", first_line(["g++", "--version"])),
        ("web servers", f"{first_line(['lighttpd', '-v'])}; {first_line(['nginx', '-v'])}; "
                        f"{first_line([servers.which('apache2') or 'apache2', '-v'])}"),
        ("FastCGI tools", f"fcgiwrap {package_version('fcgiwrap')}, {first_line(['spawn-fcgi', '-v'])}, "
                          f"multiwatch {package_version('multiwatch')} (the program's record layer is its own)"),
        ("load generator", first_line(["wrk", "-v"])),
        ("instruction counter", first_line(["valgrind", "--version"])),
        ("Perl", first_line(["perl", "-e", "print $^V"])),
        ("Python (the CGI peer's and the FastCGI client's)",
         first_line([throughput.interpreter("python3"), "--version"])),
    ]


def draw_chart(path, results, settings):
    def label(text):
        return text.replace('"', "'")
    loads = settings["loads"]
    rows = results["instructions"]["rows"]
    data = ["$instructions << EOD"]
    data += [f"\"{label(r['kind'])}\" {r['floor'] / 1000:.1f} {r['static'] / 1000:.1f} {r['dynamic'] / 1000:.1f} "
             f"{r['cgi_only'] / 1000:.1f}" for r in rows]
    for server in throughput.SERVERS:
        table = results["throughput"][server]["table"]
        data += ["EOD", f"${server} << EOD"]
        data += [f"\"{label(row['short'])}\" " + " ".join(
                 f"{next(r for r in table[load] if r['peer'] == row['peer'])['rps']:.0f}" for load in loads)
                 for row in table[loads[0]]]
    # Each server's FastCGI rows at the wider load over its own Range handling.
    wide = loads[-1]
    data += ["EOD", "$scaling << EOD"]
    for count in throughput.responder_counts():
        ratios = [next(r["range_ratio"] for r in results["throughput"][server]["table"][wide]
                       if r["peer"] == results["throughput"][server]["fastcgi"][count]) for server in throughput.SERVERS]
        data.append(f"\"{count} responder{'s' if count > 1 else ''}\" " + " ".join(f"{x:.3f}" for x in ratios))
    cgi_span = instructions.kind(results["instructions"], instructions.SPAN_KIND)
    span16 = spans.size_row(results["spans"], 16 * MIB)
    own = results["responder"]
    data += ["EOD", "$responder << EOD",
             f"\"instructions (thousands)\" NaN {cgi_span['static'] / 1000:.1f} "
             f"{own['instructions']['per_request'] / 1000:.1f} {own['kept_instructions']['per_request'] / 1000:.1f}",
             f"\"CPU time (µs)\" NaN {own['cpu']['cgi'] * 1e6:.1f} {own['cpu']['responder'] * 1e6:.1f} "
             f"{own['cpu']['kept'] * 1e6:.1f}",
             f"\"16 MiB span (ms)\" {span16['cat_time'] * 1e3:.2f} {span16['folia_time'] * 1e3:.2f} "
             f"{span16['fastcgi_time'] * 1e3:.2f} NaN",
             "EOD"]
    # Large spans through nginx: each buffering setting over Range, per span.
    data += ["$nginx_spans << EOD"]
    for setting, _ in nginx_spans.BUFFERINGS:
        data.append(f"\"{label(setting)}\" " + " ".join(
            f"{nginx_spans.ratio(results['nginx_spans'], size, setting):.3f}" for size in nginx_spans.SPANS))
    data += ["EOD", "$memory << EOD"]
    data += [f"\"{r['span']}\" {r['size'] / MIB:.1f} {r['folia_rss'] / MIB:.1f} {r['fastcgi_rss'] / MIB:.1f}"
             for r in results["spans"]]
    data.append("EOD")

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
                         + f" title \"wrk {throughput.load_name(load)}\"" for column, load in enumerate(loads)) \
            + ", " + bar_labels(len(loads), "%.0f")
    script = "\n".join(data) + f"""
set terminal pngcairo noenhanced size 1400,2200 font "sans,10"
set output "{path}"
set multiplot layout 4,2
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
     '' using 4 title "responder, a connection per request", '' using 5 title "responder, kept connection", \\
     {bar_labels(4, '%.1f')}
set xtics rotate by -30
set yrange [100:*]
set format y "%.0f"
set offsets 0, 0, graph 0.2, 0
set title "8192-byte span through lighttpd: requests per second (log scale)"
plot {throughput_plot('$lighttpd')}
set title "8192-byte span through nginx ({servers.MANY_WORKERS} workers): requests per second (log scale)"
plot {throughput_plot('$nginx')}
set title "8192-byte span through Apache: requests per second (log scale)"
plot {throughput_plot('$apache')}
set title "FastCGI requests per second over the server's own Range (wrk {throughput.load_name(wide)}; nginx, Apache kept)"
unset logscale y
set yrange [0:*]
set format y "%.2f"
set xtics rotate by 0
plot $scaling using 2:xtic(1) title "lighttpd", '' using 3 title "nginx", '' using 4 title "Apache", \\
     {bar_labels(len(throughput.SERVERS), '%.2f')}
set title "Large spans through nginx by the snippet's buffering: requests per second over nginx's Range (wrk {throughput.load_name(loads[0])})"
set xtics rotate by -20
plot $nginx_spans using 2:xtic(1) title "1 MiB spans", '' using 3 title "16 MiB spans", \\
     {bar_labels(len(nginx_spans.SPANS), '%.2f')}
set title "Peak memory of a span's reply (MiB, log scale)"
set logscale y
set yrange [1:*]
set format y "%.0f"
set xtics rotate by 0
plot $memory using 2:xtic(1) title "the span" linecolor rgb "#999999", '' using 3 title "CGI program", \\
     '' using 4 title "FastCGI responder", {bar_labels(3, '%.1f')}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def results_lines(results, settings):
    """The targets and every measurement's tables, as the page and the
    terminal show them."""
    lines = targets.table(results, settings["loads"])
    lines += instructions.tables(results["instructions"], settings)
    lines += throughput.tables(results["throughput"], settings)
    lines += front_ends.tables(results["front_ends"], settings)
    lines += nginx_spans.tables(results["nginx_spans"], settings)
    cgi_span = instructions.kind(results["instructions"], instructions.SPAN_KIND)["static"]
    lines += responder.tables(results["responder"], cgi_span, settings)
    lines += spans.tables(results["spans"], settings)
    lines += tcp.tables(results["tcp"], settings)
    return lines


def write(options, results, settings, started):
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
    page += results_lines(results, settings)
    page += ["", "## How it is measured", ""]
    for key, module in SECTIONS:
        page += module.method(results[key], settings)
    page += ["- Medians over rounds on a shared machine: the figures, and the ratios of the throughput runs, "
             "move between runs with the machine's load and its hand-off time (see *Runs and machines* below); "
             "instruction counts do not."]
    if options.notes and os.path.exists(options.notes):
        with open(options.notes) as f:
            page += ["", f.read().rstrip()]
    with open(os.path.join(options.docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(page) + "\n")
