#!/usr/bin/env python3
"""Checks that the built program is linked the way the build asked.

A CGI program starts once per request, and a dynamically linked one spends
most of that start in the dynamic loader, so FOLIA_STATIC=ON must give an
executable with no program interpreter (no PT_INTERP in its ELF program
headers), and FOLIA_STATIC=OFF one that has it.
"""
import argparse
import struct
import sys

from harness.scenario import Findings

PT_INTERP = 3


def program_header_types(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        sys.exit(f"{path}: not an ELF file")
    wide, little = data[4] == 2, data[5] == 1
    order = "<" if little else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 0x20)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
    else:
        phoff, = struct.unpack_from(order + "I", data, 0x1C)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 0x2A)
    return [struct.unpack_from(order + "I", data, phoff + i * phentsize)[0] for i in range(phnum)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--expect", choices=["static", "dynamic"], required=True)
    args = parser.parse_args()
    types = program_header_types(args.program)
    if not types:
        sys.exit(f"{args.program}: no program headers")
    linked = "dynamic" if PT_INTERP in types else "static"
    findings = Findings("linking")
    findings.check(f"{args.program} is linked {args.expect}",
                   [] if linked == args.expect else [f"linked {linked}, the build asked for {args.expect}"])
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
