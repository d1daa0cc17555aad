#!/usr/bin/env python3
"""Builds folia.cgi once more in a tree of its own and runs the suites on it:

    sanitize  AddressSanitizer and UndefinedBehaviorSanitizer: the black-box
              table in CGI and FastCGI mode, the faults table, the
              responder suite and its storage cases, with any report a
              failed case
    thread    ThreadSanitizer: the responder suite and its storage cases,
              where the storage workers run beside the loop
    memcheck  valgrind memcheck: the suites of sanitize, any error a failed
              case
    fuzz      the libFuzzer targets, replaying every input of tests/fuzz/corpus
              (requests) and tests/fuzz/corpus-fastcgi (FastCGI connections)
    i386      a 32-bit x86 build (g++ -m32): the black-box table, whose sparse
              cases reach past 2 GiB and 4 GiB

    run_variant.py VARIANT --source DIR --tree DIR [--compiler CXX]
                   [--pytest-python PYTHON --reports DIR]

A variant's suites run at once, each on its own fixtures; their outputs
follow whole, one after the other.

A tool missing on a developer's machine is a skip (exit 77) with its reason;
under CI=true it is a failure.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

from harness.lacking import unavailable
from harness.scenario import Findings

FUZZ_PROBE = b"""#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
"""


def missing(what):
    return unavailable(f"{what}; install it with scripts/install-deps")


def build(source, tree, preset, target, compiler=None):
    """Configures `tree` as the preset `preset` of CMakePresets.json defines it,
    with `compiler` in place of the preset's if given, and builds `target`."""
    configure = ["cmake", "-S", source, "--preset", preset, "-B", tree]
    if compiler:
        configure.append(f"-DCMAKE_CXX_COMPILER={compiler}")
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "--target", target], check=True)


def run(command):
    print("+", " ".join(command[:6]) + (" ..." if len(command) > 6 else ""), flush=True)
    return subprocess.run(command).returncode


# The suites a variant's program runs, by name: the black-box tables and the
# FastCGI responder's own suite, pytest cases run through run_pytest.py.
SUITES = {"replies": "blackbox/test_tables.py::test_reply", "faults": "blackbox/test_tables.py::test_fault",
          "responder": "fastcgi/test_responder.py", "storage": "fastcgi/test_storage.py"}


# The storage case under nginx runs a copy of the program that nginx starts,
# outside the variant's wrapper: the plain build's suite has it.
UNDER_NGINX = "nginx=the web server starts its own copy of the program, outside the variant's checks"


def suite_command(args, suite, number):
    """The command that runs `suite`, the `number`th row of its variant."""
    tests = os.path.join(args.source, "tests")
    return [args.pytest_python, os.path.join(tests, "run_pytest.py"), "--name", f"{args.variant}-{number}-{suite}",
            "--reports", args.reports or os.path.join(args.tree, "pytest"), os.path.join(tests, SUITES[suite])]


def run_suites(args, program, rows, wrapper=None):
    """Runs the rows, (suite, arguments) each, on `program` at once: they
    share nothing but the program. Each one's output is printed whole, in
    the rows' order, and is a check whose fault is a failed run; the
    findings."""
    findings = Findings(args.variant)
    with tempfile.TemporaryDirectory(prefix="folia-variant-") as folder:
        started = []
        for number, (suite, arguments) in enumerate(rows):
            command = [*suite_command(args, suite, number), "--program", program,
                       *(["--wrapper", wrapper] if wrapper else []), *arguments]
            log = open(os.path.join(folder, f"{number}.log"), "w+b")
            title = " ".join([suite, *(a for a in arguments if not a.startswith("--skip") and "=" not in a)])
            started.append((title, command, log, subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)))
        for title, command, log, process in started:
            process.wait()
            print("+", os.path.relpath(command[1], args.source), *command[2:], flush=True)
            log.seek(0)
            sys.stdout.buffer.write(log.read())
            sys.stdout.flush()
            log.close()
            findings.check(f"{args.variant}: {title}", [f"exit status {process.returncode}"] if process.returncode else [])
    return findings


def compiles(compiler, flags, program=b"int main() { return 0; }\n"):
    """True when `compiler` builds and links `program` with `flags` (the
    sanitizer and fuzzer runtimes are packages of their own)."""
    probe = subprocess.run([compiler, *flags, "-x", "c++", "-", "-o", os.devnull], input=program,
                           capture_output=True)
    return probe.returncode == 0


def sanitizer_build(args, preset, flag):
    """The program built from `preset` with the sanitizers of `flag`, and
    None; or None, and the exit status of a skip where the compiler cannot
    build with them."""
    compiler = args.compiler or "c++"
    if shutil.which(compiler) is None or not compiles(compiler, [flag]):
        return None, missing(f"{compiler} cannot build with {flag}")
    build(args.source, args.tree, preset, "folia.cgi", compiler)
    return os.path.join(args.tree, "folia.cgi"), None


def sanitize(args):
    program, skipped = sanitizer_build(args, "sanitize", "-fsanitize=address,undefined")
    if program is None:
        return skipped
    # The sanitizer settings are built into this program (a report fails
    # the run with an exit status no case expects).
    skip = "rlimit=the sanitizer runtime reserves terabytes of shadow memory at start, past any address-space limit"
    untraceable = "strace=LeakSanitizer cannot stop the program's threads while strace traces it"
    # Freed blocks wait in AddressSanitizer's quarantine, and its shadow
    # memory is resident too.
    unmeasured = "memory=the sanitizer runtime's shadow memory and quarantine are resident as well"
    # LeakSanitizer reads /proc at the exit, which a confined process may
    # not open.
    confined = "landlock=LeakSanitizer reads /proc at the exit, outside the confinement"
    return run_suites(args, program, [
        ("replies", ["--skip", skip, "--skip", untraceable]),
        ("replies", ["--mode", "fastcgi"]),
        ("faults", []),
        ("responder", ["--skip", unmeasured, "--skip", untraceable, "--skip", confined]),
        ("storage", ["--skip", UNDER_NGINX]),
    ]).finish()


def thread(args):
    program, skipped = sanitizer_build(args, "thread", "-fsanitize=thread")
    if program is None:
        return skipped
    # The suites of the threads: the responder's loop and its storage
    # workers; a report fails the run (exit status 88).
    skip = "rlimit=the sanitizer runtime reserves terabytes of shadow memory at start, past any address-space limit"
    untraceable = "strace=the sanitizer runtime's own thread does not stand strace's stops"
    unmeasured = "memory=the sanitizer runtime's shadow memory is resident as well"
    return run_suites(args, program, [
        ("responder", ["--skip", unmeasured, "--skip", untraceable, "--skip", skip]),
        ("storage", ["--skip", UNDER_NGINX]),
    ]).finish()


def memcheck(args):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return missing("valgrind is missing")
    # Dynamically linked, so that memcheck replaces the allocator and sees
    # every heap block.
    build(args.source, args.tree, "memcheck", "folia.cgi", args.compiler)
    program = os.path.join(args.tree, "folia.cgi")
    # Leaks are left out: the program releases nothing itself, by design.
    # What memcheck reports goes to a file a process, not to the program's
    # standard error, which the suites compare: memcheck also warns there of
    # system calls it does not know (openat2), which the program meets as a
    # kernel without them. An error still fails its case by the exit status.
    # Writable by every user: the faults table runs the program as others.
    logs = tempfile.mkdtemp(prefix="folia-memcheck-")
    os.chmod(logs, 0o1777)
    wrapper = f"{valgrind} -q --error-exitcode=86 --leak-check=no --log-file={logs}/%p.log"
    findings = run_suites(args, program, [
        ("replies", []),
        ("replies", ["--mode", "fastcgi"]),
        ("faults", []),
        ("responder", []),
        ("storage", ["--skip", UNDER_NGINX]),
    ], wrapper)
    for name in sorted(os.listdir(logs)):
        with open(os.path.join(logs, name), errors="replace") as f:
            errors = [line for line in f if "WARNING: unhandled" not in line and "You may be able" not in line
                      and "README_MISSING" not in line and "Nevertheless" not in line and "valgrind.org" not in line]
        if errors:
            print(f"memcheck, process {name[:-4]}:", "".join(errors), sep="\n", flush=True)
    shutil.rmtree(logs, ignore_errors=True)
    return findings.finish()


def fuzz(args):
    compiler = args.compiler or shutil.which("clang++-14") or shutil.which("clang++")
    if compiler is None or not compiles(compiler, ["-fsanitize=fuzzer,address,undefined"], FUZZ_PROBE):
        return missing("clang++ with libFuzzer is missing (clang-14, libclang-rt-14-dev)")
    findings = Findings("fuzz")
    for name, corpus in [("fuzz_request", "corpus"), ("fuzz_fastcgi", "corpus-fastcgi")]:
        build(args.source, args.tree, "fuzz", name, args.compiler)
        inputs = sorted(glob.glob(os.path.join(args.source, "tests", "fuzz", corpus, "*")))
        title = f"{name} replays the {len(inputs)} inputs of tests/fuzz/{corpus}"
        if not inputs:
            findings.check(title, [f"tests/fuzz/{corpus} is empty"])
            continue
        target = os.path.join(args.tree, "tests", "fuzz", name)
        # Each input once; the target checks every reply and aborts on a wrong
        # one. libFuzzer's own failure status is 77, which ctest would count
        # as a skip.
        status = run([target, "-runs=1", "-error_exitcode=1", "-timeout_exitcode=1", "-timeout=30", *inputs])
        findings.check(title, [f"exit status {status}"] if status else [])
    return findings.finish()


def i386(args):
    compiler = args.compiler or "c++"
    flags = ["-m32", "-static"]
    if shutil.which(compiler) is None or not compiles(compiler, flags):
        return unavailable(f"{compiler} cannot build a static 32-bit program", ["g++-multilib"])
    build(args.source, args.tree, "i386", "folia.cgi", compiler)
    program = os.path.join(args.tree, "folia.cgi")
    no_room = "a 32-bit process has no free block of 2 GiB"
    skips = ["--skip", f"bigalloc={no_room}", "--skip", f"bigmem={no_room}"]
    # The responder too: its record layer and its spans past 4 GiB in 32 bits.
    return run_suites(args, program, [
        ("replies", skips),
        ("replies", ["--mode", "fastcgi", *skips]),
        ("responder", []),
    ]).finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("variant", choices=["sanitize", "thread", "memcheck", "fuzz", "i386"])
    parser.add_argument("--source", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--compiler")
    parser.add_argument("--pytest-python", default=sys.executable, help="an interpreter with pytest")
    parser.add_argument("--reports", help="where the JUnit reports go (default: the tree's pytest/)")
    args = parser.parse_args()
    return {"sanitize": sanitize, "thread": thread, "memcheck": memcheck, "fuzz": fuzz, "i386": i386}[args.variant](args)


if __name__ == "__main__":
    sys.exit(main())
