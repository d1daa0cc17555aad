#!/usr/bin/env python3
"""How often the path of one span crosses between the responder's files:
the tree at `--source` is built with every function instrumented
(-finstrument-functions, -O0, dynamically linked), bench/call_trace.c is
preloaded into one responder, and one connection asks for a span of
`--span` bytes (4 MiB by default: the rest leaves by the span hand-over,
piece by piece) and reads it whole. From the accept to the stop, each call
into a function of another file and each return to one is a crossing;
prints them, by file and by pair of files, with the runs of calls that stay
in one file.

    PYTHONPATH=tests:bench python3 bench/crossings.py [--source .] [--span 4194304]

Not part of the test suite. Its counts depend on the turns of the loop that
the reader's pace gives, so a run gives a few more or less than another.
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile

from harness import fastcgi_client as fcgi
from workload import DOCUMENT, cgi_environment, make_document

HERE = os.path.dirname(os.path.abspath(__file__))
FLAGS = "-O0 -g -finstrument-functions -finstrument-functions-exclude-file-list=/usr/include"


def build(source, folder):
    tree = os.path.join(folder, "build")
    subprocess.run(["cmake", "-S", source, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                    "-DFOLIA_STATIC=OFF", "-DBUILD_TESTING=OFF", f"-DCMAKE_CXX_FLAGS={FLAGS}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "--target", "folia.cgi"], check=True, stdout=subprocess.DEVNULL)
    hook = os.path.join(folder, "call_trace.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", hook, os.path.join(HERE, "call_trace.c"), "-ldl"],
                   check=True)
    return os.path.join(tree, "folia.cgi"), hook


def run(program, hook, folder, span):
    root = os.path.join(folder, "docs")
    os.makedirs(root)
    make_document(os.path.join(root, DOCUMENT), span + 4096)
    trace = os.path.join(folder, "trace")
    wrapper = ["env", f"LD_PRELOAD={hook}", f"FOLIA_TRACE={trace}"]
    started = fcgi.Responder(program, folder, wrapper=wrapper)
    try:
        reply = started.ask(cgi_environment(root, f";bytes=0-{span - 1}"))
        if reply.app_status != 0 or len(reply.stdout) < span:
            sys.exit(f"crossings: the reply was {len(reply.stdout)} bytes, status {reply.app_status}")
        started.stop()
    finally:
        started.remove()
    return program, trace


def functions_of(program, offsets):
    """{offset: (function, file)} from the program's debugging information."""
    result = subprocess.run(["addr2line", "-f", "-C", "-e", program] + [hex(o) for o in offsets],
                            capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    found = {}
    for k, offset in enumerate(offsets):
        name, place = lines[2 * k], lines[2 * k + 1]
        found[offset] = (name, place.split(":")[0])
    return found


def room(place):
    """A file's room: its header and its source together."""
    return os.path.splitext(place)[0]


def crossings(program, trace, source, by_room):
    """Calls and returns between files (or rooms), with the stays in one and
    the functions called across most often. A function defined in a header
    (an inline accessor of a type) counts as part of its caller's file."""
    with open(trace) as f:
        events = [(line[0], int(line[2:], 16)) for line in f if line[0] in "<>"]
    names = functions_of(program, sorted({offset for _, offset in events}))
    source = os.path.realpath(source) + os.sep
    # The path: from the first accept to the stop.
    start = next(k for k, (kind, o) in enumerate(events) if kind == ">" and names[o][0].startswith("(anonymous namespace)::accept_connections"))
    end = next(k for k, (kind, o) in enumerate(events) if kind == ">" and "stop_connections" in names[o][0])
    # The loop that calls accept_connections and serves each connection is
    # the responder's, and the first calls of the path return to it.
    stack, files = ["src/fastcgi/responder" if by_room else "src/fastcgi/responder.cpp"], []
    calls, returns = collections.Counter(), collections.Counter()
    callees = collections.Counter()
    # Calls into a file that is already on the stack below the caller's: a
    # call back up, which a layering without circles has none of.
    back_up = collections.Counter()
    # The distinct crossings: (calling function, called function) pairs.
    distinct = set()
    functions = ["serve"]
    stays = 0
    last = None
    for kind, offset in events[start:end]:
        name, place = names[offset]
        name = short_name(name)
        place = os.path.realpath(place)
        place = place[len(source):] if place.startswith(source) else place
        place = room(place) if by_room else place
        inline = place.endswith(".h") or (by_room and os.path.exists(os.path.join(source, place + ".h"))
                                          and not os.path.exists(os.path.join(source, place + ".cpp")))
        if inline:
            place = stack[-1]
        if kind == ">":
            caller = stack[-1]
            if caller != place:
                calls[(caller, place)] += 1
                if place in stack[:-1]:
                    back_up[(caller, place)] += 1
                callees[(place, name)] += 1
                distinct.add((functions[-1], name))
            stack.append(place)
            functions.append(functions[-1] if inline else name)
            current = place
        else:
            done = stack.pop() if len(stack) > 1 else place
            if len(functions) > 1:
                functions.pop()
            current = stack[-1] if stack else None
            if current is not None and current != done:
                returns[(done, current)] += 1
        if current is not None and current != last:
            stays += 1
            files.append(current)
            last = current
    return calls, returns, stays, files, callees, back_up, distinct


def short_name(name):
    """A function's name without its namespace and parameters."""
    name = name.split("(")[0] if not name.startswith("(anonymous namespace)::") else name[23:].split("(")[0]
    return name

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", default=os.path.dirname(HERE))
    parser.add_argument("--span", type=int, default=4 << 20)
    parser.add_argument("--list", action="store_true", help="list the distinct crossings")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="folia-crossings-") as folder:
        program, hook = build(os.path.abspath(options.source), folder)
        program, trace = run(program, hook, folder, options.span)
        found = {by_room: crossings(program, trace, options.source, by_room) for by_room in (False, True)}
    print(f"span of {options.span} bytes, from the accept to the stop:")
    for by_room, what in ((False, "files"), (True, "rooms (a header and its source as one)")):
        calls, returns, stays, files, callees, back_up, distinct = found[by_room]
        print(f"between {what}: {sum(calls.values())} calls and {sum(returns.values())} returns; "
              f"{stays} stays in {len(set(files))}; {sum(back_up.values())} calls back up; "
              f"{len(distinct)} distinct crossings (a calling and a called function)")
        if options.list:
            for caller, callee in sorted(distinct):
                print(f"  crossing: {caller} -> {callee}")
        for (a, b), n in back_up.most_common():
            print(f"  {n:6}  back up: {a} -> {b}")
        pairs = collections.Counter()
        for (a, b), n in list(calls.items()) + list(returns.items()):
            pairs[tuple(sorted((a, b)))] += n
        for (a, b), n in pairs.most_common():
            both = "  both ways" if calls[(a, b)] and calls[(b, a)] else ""
            print(f"  {n:6}  {a} <-> {b}  (calls {calls[(a, b)]}/{calls[(b, a)]}){both}")
        if True:
            print(f"the functions most often called from another of the {what}:")
            for (place, name), n in callees.most_common(12):
                print(f"  {n:6}  {name} ({place})")


if __name__ == "__main__":
    main()
