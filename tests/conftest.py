"""What the table suites share: the options that name the program and how it
runs, and the one rule for what a case needs of this machine.

A case marked needs(NAME, ...) runs only where each need is met:
- a tool (NEEDED_TOOLS), "server", what the web server of --server needs
  in --mode, or "storage", test storage (FUSE, --storage): where it is
  missing the case is a skip that names the packages to install; under
  CI=true, where every suite must run, it is a failure instead;
- "bigmem", memory for a reply of 2 GiB held twice: short of it the case is
  a skip (a machine's size, which no package mends); it runs holding a lock
  machine-wide, so that one such case runs at a time on the machine, whatever
  its suite or build tree;
- a need given with --skip NEED[=REASON] is left out for that reason, and so
  are those a --wrapper makes meaningless (harness.options.WRAPPED).
What a host or a mode cannot give at all (a Windows build's file names, a
responder's own arguments) is no need: the suite marks those rows as skips
with their reason.
"""

import os
import resource
import shutil

import pytest

from harness import options, pipe_host, servers, storage
from harness.options import DEFAULT_PROGRAMS, left_out
from harness.processes import available_memory, machine_lock

# A tool each, and the Debian package that brings it.
NEEDED_TOOLS = {
    "strace": ("strace", "strace"),
    "setpriv": ("setpriv", "util-linux"),
    "cgi-fcgi": ("cgi-fcgi", "libfcgi-bin"),
    "bash": ("bash", "bash"),
    "nginx": ("nginx", "nginx"),
    "spawn-fcgi": ("spawn-fcgi", "spawn-fcgi"),
    "multiwatch": ("multiwatch", "multiwatch"),
}
BIG_MEMORY = 7 << 30


def _raise_descriptor_limit():
    """Room for the connections the suites open at once: more than a
    responder holds, past the usual soft limit of 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 1 << 16 if hard == resource.RLIM_INFINITY else hard
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


_raise_descriptor_limit()
BIG_MEMORY_LOCK = "folia-tests-big-memory"


def pytest_addoption(parser):
    group = parser.getgroup("folia", "folia.cgi's table suites")
    group.addoption("--program", help="the folia.cgi to test (default: " + " or ".join(DEFAULT_PROGRAMS)
                    + "); a Windows build (folia.cgi.exe) runs under Wine")
    group.addoption("--mode", choices=["cgi", "fastcgi"], default="cgi",
                    help="cgi: a process per case; fastcgi: one responder for the suite, each case a request")
    group.addoption("--wrapper", default="", help="a command line the program runs under (valgrind -q, say)")
    group.addoption("--skip", action="append", default=[], metavar="NEED[=REASON]",
                    help="leave out the cases that need NEED, for the reason given")
    group.addoption("--server", choices=sorted(servers.SETUPS),
                    help="the web server the server suites (tests/hostile) run the program behind")
    group.addoption("--wine", help="a Windows build: the Wine loader (default: wine or wine64 by its bits)")
    group.addoption("--holder", help="a Windows build: the program that holds a document open (hold_open.exe)")
    group.addoption("--storage", help="the test storage program (tests/storage), for the rows that read from slow "
                    "or failing storage (default: test_storage in the tree of the program, or of the tests preset)")
    group.addoption("--pipe", choices=sorted(pipe_host.PIPES), default="overlapped",
                    help="a Windows build in FastCGI mode: the named pipe that pipe_host.exe makes, as the web "
                    "server named makes its own")


def pytest_configure(config):
    server, mode = config.getoption("--server"), config.getoption("--mode")
    if server is not None and (server, mode) not in servers.NEEDS:
        raise pytest.UsageError(f"{server} runs no CGI programs: give --mode fastcgi")


def lacking(what, packages):
    """What this machine lacks: a skip, or under CI=true a failure."""
    text = f"{what} is missing; install with: apt-get install -y {' '.join(sorted(set(packages)))}"
    if os.environ.get("CI") == "true":
        pytest.fail(text, pytrace=False)
    pytest.skip(text)


def has_landlock():
    """Whether the kernel confines with Landlock (its ABI version, asked
    with landlock_create_ruleset, is 1 or more)."""
    import ctypes
    import platform
    numbers = {"x86_64": 444, "aarch64": 444, "i686": 444, "i386": 444}
    number = numbers.get(platform.machine())
    if number is None:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    return libc.syscall(ctypes.c_long(number), None, ctypes.c_long(0), ctypes.c_uint(1)) >= 1


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    needs = [need for mark in item.iter_markers("needs") for need in mark.args]
    reasons = left_out(item.config)
    for need in needs:
        if need in reasons:
            pytest.skip(f"{need}: {reasons[need]}")
    for need in needs:
        if need in NEEDED_TOOLS:
            tool, package = NEEDED_TOOLS[need]
            if shutil.which(tool) is None:
                lacking(tool, [package])
        elif need == "server":
            name, mode = item.config.getoption("--server"), item.config.getoption("--mode")
            if name is None:
                pytest.skip("no web server given (--server NAME)")
            missing = servers.missing(name, mode)
            if missing:
                lacking(f"what {name} needs in {mode} mode ({', '.join(missing)})", missing.values())
        elif need == "storage":
            lack = storage.missing(options.storage(item.config))
            if lack:
                lacking(*lack)
            if storage.unreachable():
                pytest.skip(storage.unreachable())
        elif need == "landlock" and not has_landlock():
            pytest.skip("the kernel has no Landlock, or has it disabled: no package mends that")
        elif need == "bigmem" and available_memory() < BIG_MEMORY:
            pytest.skip(f"bigmem: less than {BIG_MEMORY >> 30} GiB of memory available")


@pytest.fixture(autouse=True)
def big_memory_lock(request):
    """Holds the machine-wide lock through a case that needs "bigmem"."""
    if any("bigmem" in mark.args for mark in request.node.iter_markers("needs")):
        with machine_lock(BIG_MEMORY_LOCK):
            yield
    else:
        yield


@pytest.fixture(scope="session")
def program(request):
    """The program under test (--program), as an absolute path."""
    return options.program(request.config)


@pytest.fixture(scope="session")
def wrapper(request):
    """The --wrapper command line as a list."""
    return options.wrapper(request.config)


@pytest.fixture(scope="session", name="left_out")
def left_out_fixture(request):
    """The needs left out of this run, with their reasons."""
    return left_out(request.config)
