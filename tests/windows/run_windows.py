#!/usr/bin/env python3
"""Builds folia.cgi.exe for one Windows target with mingw-w64 and runs the
black-box table against it under Wine.

    run_windows.py --arch i686|x86_64 --source . --build build/windows-i686
                   [--pytest-python PYTHON --reports DIR --storage TEST_STORAGE]

Steps: configure and build the cross tree from the preset windows-<arch>
(toolchain file, warnings as errors), check that the program imports no
DLL beyond Windows' own (the compiler's runtime is linked in), then run
under pytest the black-box table's replies (tests/blackbox/test_tables.py::
test_reply) with the program as a CGI program, and again as a FastCGI
application on the named pipe of pipe_host.exe; then the pipe responder's
own cases (tests/windows/test_pipe_responder.py) on each pipe a Windows
server makes (harness/pipe_host.py's PIPES), those runs at once, each with
a Wine prefix of its own. The JUnit reports go to DIR/windows-<arch>-cgi.xml,
DIR/windows-<arch>-fastcgi.xml and DIR/windows-<arch>-pipe-<pipe>.xml. A
missing cross compiler or Wine is a skip (exit 77) on a developer's machine
and a failure under CI=true.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

from harness.lacking import unavailable
from harness.pipe_host import PIPES
from harness.scenario import Findings

# What a self-contained program may import: DLLs that every Windows has.
SYSTEM_DLLS = re.compile(r"(kernel32|msvcrt|ucrtbase|ntdll|advapi32|user32|shell32|ws2_32|api-ms-win-[a-z0-9-]+)\.dll",
                         re.IGNORECASE)


def missing_tools(arch):
    triplet = f"{arch}-w64-mingw32"
    loader = "wine" if arch == "i686" else "wine64"
    wine_path = "/usr/lib/wine:" + os.environ.get("PATH", "")
    missing = []
    debian_arch = arch.replace("_", "-")
    for tool, package in [(f"{triplet}-g++", f"g++-mingw-w64-{debian_arch}-win32"),
                          (f"{triplet}-objdump", f"binutils-mingw-w64-{debian_arch}"), ("cmake", "cmake"),
                          ("ninja", "ninja-build")]:
        if shutil.which(tool) is None:
            missing.append(f"{tool} (package {package})")
    if shutil.which(loader, path=wine_path) is None:
        missing.append(f"{loader} (package {'wine32:i386' if arch == 'i686' else 'wine64'})")
    if shutil.which("wineserver") is None:
        missing.append("wineserver (package wine)")
    return missing


def imported_dlls(objdump, program):
    listing = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
    return re.findall(r"DLL Name:\s*(\S+)", listing)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=["i686", "x86_64"], required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--pytest-python", default=sys.executable, help="an interpreter with pytest")
    parser.add_argument("--reports", help="where the JUnit report goes (default: the build tree's pytest/)")
    parser.add_argument("--storage", help="the Linux tree's test storage (tests/storage), for the pipe cases on it")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    build = os.path.abspath(args.build)

    missing = missing_tools(args.arch)
    if missing:
        return unavailable(f"windows-{args.arch}: missing {', '.join(missing)}; install them with scripts/install-deps")

    subprocess.run(["cmake", "-S", source, "--preset", f"windows-{args.arch}", "-B", build], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build], check=True)

    program = os.path.join(build, "folia.cgi.exe")
    dlls = imported_dlls(f"{args.arch}-w64-mingw32-objdump", program)
    foreign = [dll for dll in dlls if not SYSTEM_DLLS.fullmatch(dll)]
    findings = Findings(f"windows-{args.arch}")
    findings.check(f"{program} imports only what Windows ships: {', '.join(dlls)}",
                   [f"it needs {', '.join(foreign) or '(no imports read)'}"] if not dlls or foreign else [])
    if not findings.ok():
        return findings.finish()

    tests = os.path.join(source, "tests")
    replies = os.path.join(tests, "blackbox", "test_tables.py::test_reply")

    def suite(name, cases, *more):
        return [args.pytest_python, os.path.join(tests, "run_pytest.py"), "--name", f"windows-{args.arch}-{name}",
                "--reports", args.reports or os.path.join(build, "pytest"), *cases, "--program", program,
                "--holder", os.path.join(build, "hold_open.exe"), *more]

    def ran(title, status):
        findings.check(f"windows-{args.arch}: {title}", [f"exit status {status}"] if status else [])

    for mode in ["cgi", "fastcgi"]:
        ran(f"the black-box table in {mode} mode", subprocess.run(suite(mode, [replies], "--mode", mode)).returncode)
    # The pipe cases wait out 30 s deadlines; each pipe's run waits alone.
    storage = ["--storage", args.storage] if args.storage else []
    runs = [subprocess.Popen(suite(f"pipe-{pipe}", [os.path.join(tests, "windows")], "--mode", "fastcgi", "--pipe",
                                   pipe, *storage), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            for pipe in PIPES]
    for pipe, run in zip(PIPES, runs):
        output, _ = run.communicate()
        sys.stdout.buffer.write(output)
        sys.stdout.flush()
        ran(f"the pipe suite on the {pipe} pipe", run.returncode)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
