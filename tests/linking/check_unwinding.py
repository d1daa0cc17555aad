#!/usr/bin/env python3
"""Checks that no frame the failure jump of a persistent process crosses
has anything to destroy.

A failed request of a responder ends with a longjmp from report_failure
back to serve_persistent_request, over the frames of the request handling
and the replies between them. The jump runs no destructor, so it is sound
only while none of those frames has one. A function with an object to
destroy gets an unwinding table for its cleanup (.gcc_except_table) and
names the C++ personality routine: neither may be in any object of the
request handling or the platform.

    check_unwinding.py --objdump OBJDUMP OBJECT_OR_ARCHIVE...
"""
import argparse
import re
import subprocess
import sys

from harness.scenario import Findings

# "member.o:     file format elf64-x86-64" opens each object of objdump -h.
OBJECT = re.compile(r"^(\S+?):\s+file format ", re.M)


def objects_with_cleanups(objdump, path):
    """The objects of `path` with an unwinding table, and how many it has."""
    sections = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    starts = list(OBJECT.finditer(sections))
    found = []
    for number, start in enumerate(starts):
        end = starts[number + 1].start() if number + 1 < len(starts) else len(sections)
        text = sections[start.end():end]
        if ".gcc_except_table" in text or "DW.ref.__gxx_personality" in text:
            found.append(start.group(1))
    return found, len(starts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    findings = Findings("unwinding")
    for path in args.files:
        found, count = objects_with_cleanups(args.objdump, path)
        findings.check(f"{path}: {count} objects, nothing to destroy on the jump",
                       [f"a frame with a destructor the failure jump would skip, in {', '.join(found)}"] if found
                       else ["no object found"] if count == 0 else [])
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
