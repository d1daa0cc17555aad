"""The black-box tables as cases: each row of cases.py one case, named by the
row, on the host that --program and --mode name: the POSIX program, a
Windows build under Wine (a program whose first bytes are "MZ"), or either
as one FastCGI responder (--mode fastcgi; a Windows build on the named pipe
of tests/windows/pipe_host.exe, built beside it)."""

import os
import tempfile

import pytest

import cases as table
import hosts
from harness import options

HOST = pytest.StashKey[object]()
FIXTURES = pytest.StashKey[dict]()


def host_of(config):
    """The host of this run, made once: collection needs its error texts
    and what it cannot give."""
    if HOST not in config.stash:
        program = options.program(config)
        mode = config.getoption("--mode")
        if hosts.is_windows_program(program) and mode == "fastcgi":
            beside = os.path.join(os.path.dirname(program), "pipe_host.exe")
            config.stash[HOST] = hosts.WindowsFastCgiHost(program, config.getoption("--wine"),
                                                          config.getoption("--holder"), beside,
                                                          config.getoption("--pipe"))
        elif hosts.is_windows_program(program):
            config.stash[HOST] = hosts.WindowsHost(program, config.getoption("--wine"), config.getoption("--holder"))
        else:
            config.stash[HOST] = hosts.FastCgiHost() if mode == "fastcgi" else hosts.PosixHost()
        config.stash[FIXTURES] = table.make_fixtures()
    return config.stash[HOST]


def marks(case, host):
    """A row's marks: a skip with its reason for what the host cannot give,
    else the needs that the shared rule (tests/conftest.py) checks."""
    unsupported = sorted(set(case.needs) & set(host.unsupported))
    if unsupported:
        return [pytest.mark.skip(reason="; ".join(f"{need}: {host.unsupported[need]}" for need in unsupported))]
    needs = list(case.needs)
    if host.name == "fastcgi":
        needs.append("cgi-fcgi")
    if case.user and os.geteuid() == 0:
        needs.append("setpriv")
    return [pytest.mark.needs(*needs)] if needs else []


def pytest_generate_tests(metafunc):
    mark = metafunc.definition.get_closest_marker("rows")
    if mark is None:
        return
    host = host_of(metafunc.config)
    cases = hosts.prepared(table.TABLES[mark.args[0]](host, metafunc.config.stash[FIXTURES]), host)
    metafunc.parametrize("case", [pytest.param(case, id=case.name, marks=marks(case, host)) for case in cases])


@pytest.fixture(scope="session")
def folder(request):
    """The fixture folder the rows share, made at test time; open to all,
    since a row may run the program as another user."""
    with tempfile.TemporaryDirectory(prefix="folia-cases-") as path:
        os.chmod(path, 0o755)
        for name, data in request.config.stash[FIXTURES].items():
            with open(os.path.join(path, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(path, "folder"))
        yield path


@pytest.fixture(scope="session")
def host(request, folder, program, wrapper):
    """The host, started for the whole run; at its end, what the run as a
    whole must leave true (a responder's exit status, say)."""
    started = host_of(request.config)
    started.start(folder, program, wrapper)
    yield started
    problems = started.stop()
    assert not problems, "the whole run: " + "; ".join(problems)


@pytest.fixture(autouse=True)
def intact(request):
    """After every row: what the rows share is as it was (on the FastCGI
    host, the responder)."""
    yield
    if "host" in request.fixturenames:
        problems = request.getfixturevalue("host").after_case()
        assert not problems, "after the row: " + "; ".join(problems)
