"""Instructions from exec to exit of one CGI request of each kind: folia.cgi
linked statically and dynamically, the static program built without the
FastCGI responder mode, and the floor program (one fixed header, one write),
all under the same CGI environment."""

import re
import statistics
import subprocess
import sys

from workload import DOCUMENT, KIB, MIB, cgi_environment, check_reply

# The request kinds: (label, suffix, body length); a length of None is a
# text reply checked by its header.
KINDS = [
    ("link document", "", None),
    ("size reply", ";size", 4),
    ("span of 1 byte", ";bytes=0-0", 1),
    ("span of 8192 bytes", ";bytes=0-8191", 8192),
    ("span of 64 KiB", ";bytes=0-65535", 64 * KIB),
    ("span of 16 MiB", ";bytes=0-16777215", 16 * MIB),
    ("failure (missing document)", ";bytes=0-99", None),
]
# The kind whose count the responder's steady state is set against.
SPAN_KIND = "span of 8192 bytes"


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


def measure(options, root, rounds):
    """{"counter": perf or callgrind, "rows": one per kind} with the medians
    over `rounds` and the ratios taken per round."""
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
    return {"counter": counter, "rows": rows}


def worst(result, key):
    """The row of the highest `key` ratio."""
    return max(result["rows"], key=lambda r: r[key])


def kind(result, label):
    return next(r for r in result["rows"] if r["kind"] == label)


def kilo(n):
    return f"{n / 1000:,.1f} k"


def tables(result, settings):
    lines = [
        "",
        f"### Instructions per request ({result['counter']}, exec to exit, median of "
        f"{settings['instruction_rounds']} runs)",
        "",
        "| request | floor program | folia.cgi static | ratio | folia.cgi dynamic | ratio "
        "| static without FastCGI | with over without |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in result["rows"]:
        lines.append(f"| {r['kind']} | {kilo(r['floor'])} | {kilo(r['static'])} | {r['static_ratio']:.2f}x "
                     f"| {kilo(r['dynamic'])} | {r['dynamic_ratio']:.2f}x | {kilo(r['cgi_only'])} "
                     f"| {r['build_ratio']:.4f}x |")
    return lines


def method(result, settings):
    return [
        "- **Floor program**: `bench/floor.cpp`, static C++, one `write` of a fixed CGI header, exit.",
        "- **Instructions**: user-space instructions from exec to exit, counted by "
        + ("`perf stat -e instructions:u`" if result["counter"] == "perf" else "valgrind's callgrind (this "
           "machine's `perf` has no hardware counters)")
        + ", each program under the same CGI environment of 19 variables as lighttpd sets them; "
        "the ratio is taken per run, then the median. folia.cgi's output is checked on every run.",
        "- **With and without FastCGI**: a third build tree, `-DFOLIA_FASTCGI=OFF`, gives the static CGI "
        "program alone; each of its runs is counted in the same round as the default static build's, "
        "under the same environment, with standard input `/dev/null`, and the ratio is taken per round.",
    ]
