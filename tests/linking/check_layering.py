#!/usr/bin/env python3
"""The program's files stand in layers: no room (a header and its source
together) includes, or calls into, a room that includes or calls into it,
directly or through others.

Includes come from the sources' `#include "..."` lines; calls from the
object files of a build (gcc-nm, which reads LTO objects too): an object
that leaves a symbol undefined calls into the object that defines it. A
function or variable defined in a header (inline) is part of the header,
which its includers stand above. The edges of every circle found are the
check's faults (harness.scenario).

    check_layering.py --source-dir DIR --build-dir DIR [--nm gcc-nm]
"""

import argparse
import os
import re
import subprocess
import sys

from harness.scenario import Findings

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def source_files(root):
    found = []
    for folder, _, names in os.walk(os.path.join(root, "src")):
        found += [os.path.join(folder, n) for n in names if n.endswith((".h", ".cpp"))]
    return sorted(found)


def include_edges(root):
    edges = set()
    for path in source_files(root):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            target = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if os.path.exists(target):
                edges.add((os.path.relpath(path, root), os.path.relpath(target, root)))
    return edges


def objects(build):
    """{source path: object path} of the objects the build compiles from
    src/, as its Ninja files name them (objects of an older tree in the same
    folder are not the program's)."""
    result = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], capture_output=True, text=True,
                            check=True)
    found = {}
    for line in result.stdout.splitlines():
        target = line.split(":", 1)[0]
        marker = "/src/"
        if target.endswith(".cpp.o") and marker in target and "/variants/" not in target:
            found["src/" + target.split(marker, 1)[1][:-2]] = os.path.join(build, target)
    return found


def symbols(nm, path):
    """(defined, undefined) strong symbol names of an object."""
    result = subprocess.run([nm, "-P", path], capture_output=True, text=True, check=True)
    defined, undefined = set(), set()
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBR":
            defined.add(name)
    return defined, undefined


def call_edges(nm, build):
    table = {source: symbols(nm, path) for source, path in objects(build).items()}
    owner = {}
    for source, (defined, _) in table.items():
        for name in defined:
            owner[name] = source
    edges = set()
    for source, (_, undefined) in table.items():
        for name in undefined:
            target = owner.get(name)
            if target is not None and target != source:
                edges.add((source, target))
    return edges


def circles(edges):
    """The strongly connected groups of more than one file (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def room(path):
    """A file's room: its header and its source together."""
    return os.path.splitext(path)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--nm", default="gcc-nm", help="an nm that reads the build's objects (gcc-nm for LTO)")
    options = parser.parse_args()
    includes = include_edges(options.source_dir)
    calls = call_edges(options.nm, options.build_dir)
    if not calls:
        sys.exit("check_layering: no object files of src/ in the build directory")
    # A header and its source are one room: a circle through the two rooms
    # of X.h and X.cpp, Y.h and Y.cpp is one however its edges run.
    edges = {(room(a), room(b)) for a, b in includes | calls}
    found = circles({(a, b) for a, b in edges if a != b})
    findings = Findings("layering")
    circle_faults = []
    for group in found:
        inside = sorted((a, b) for a, b in edges if a in group and b in group and a != b)
        for a, b in inside:
            how = sorted({"includes" if (x, y) in includes else "calls into"
                          for x, y in includes | calls if room(x) == a and room(y) == b})
            circle_faults.append(f"{a} {' and '.join(how)} {b}")
    findings.check(f"no circle among {len(includes)} includes and {len(calls)} calls between files, "
                   f"in {len({room(p) for e in edges for p in e})} rooms", circle_faults)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
