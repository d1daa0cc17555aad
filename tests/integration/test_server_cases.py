"""Runs folia.cgi behind a real web server and checks each reply as a client
gets it over HTTP, a pytest case a row:

    python3 -m pytest tests/integration/test_server_cases.py --server lighttpd|apache|nginx|caddy|haproxy|h2o
        [--mode fastcgi] --program build/folia.cgi

The server starts on a free port of 127.0.0.1 with its own configuration in a
temporary folder (servers.py) and serves the sample documents (samples.py),
made at test time in a folder of their own. The run first prints what the
server set for the six CGI variables on one request (under -s), then checks
the table of cases, and after it what a server's facts add: how it frames
replies, the URLs it does not serve, nginx's private sockets, lighttpd
beside Debian's 10-cgi.conf, Apache's two configurations at once. A
missing server is a skip, except under CI=true, where it is a failure. The
table itself is server_cases.py, which the package suite also runs against
the stock servers.
"""

import os
import shutil
import tempfile

import pytest

from harness import samples, servers
from server_cases import (DEBIAN_LIGHTTPD_CGI, FACTS, NOT_FOUND, NOT_SERVED, Site, apache_beside_cgi_configuration,
                          cases, framing_faults, lighttpd_beside_debian_cgi, record, reply_faults, socket_problems)

# Every case runs behind the server given.
pytestmark = pytest.mark.needs("server")


def case_titles():
    """The titles of the table's rows, which do not depend on the server."""
    stand_in = Site(servers.Server("", 0, "", "", "/folia.cgi"), FACTS["apache"], "", "/docs", "/folia.cgi")
    return [title for title, *_ in cases(stand_in)]


def pytest_generate_tests(metafunc):
    if metafunc.definition.name == "test_reply":
        metafunc.parametrize("title", case_titles())


@pytest.fixture(scope="module")
def docroot():
    folder = tempfile.mkdtemp(prefix="folia-docs-")
    try:
        samples.make_samples(folder)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def site(request, program, docroot):
    """The server given, with its facts, serving the samples; what it set
    for the six variables on one request printed first."""
    config = request.config
    name, mode = config.getoption("--server"), config.getoption("--mode")
    if name is None:
        pytest.skip("the server cases run behind a web server: give --server NAME")
    with servers.start(name, docroot, program, mode=mode) as server:
        facts = dict(FACTS[name])
        if mode == "fastcgi":
            # A query without "=" becomes the arguments of a CGI run only.
            facts["query_arguments"] = False
        started = Site(server, facts, "", docroot, server.program)
        record(started)
        yield started


def server_faults(site, faults):
    """The faults, with the server's log where there are any."""
    return "\n".join(faults) + "\n" + site.server.log_text() if faults else ""


def test_reply(site, title):
    found = [case for case in cases(site) if case[0] == title]
    assert len(found) == 1, f"no one case titled {title!r}"
    _, target, headers, expected = found[0]
    faults = reply_faults(site, target, headers, expected)
    assert not faults, f"GET {target}: " + server_faults(site, faults)


def test_framing(site):
    if "framing" not in site.facts:
        pytest.skip(f"{site.server.name} frames its replies as written down nowhere: no facts to hold it to")
    faults = framing_faults(site)
    assert not faults, server_faults(site, faults)


@pytest.mark.parametrize("title, target", NOT_SERVED, ids=[title for title, _ in NOT_SERVED])
def test_not_served(site, title, target):
    if not site.facts.get("program_only"):
        pytest.skip(f"{site.server.name} serves the document folder too")
    faults = reply_faults(site, target, {}, NOT_FOUND)
    assert not faults, server_faults(site, faults)


def test_nginx_sockets_private(site):
    """The FastCGI socket is private, and no helper listens on TCP or runs
    as root."""
    if site.server.name != "nginx":
        pytest.skip("the FastCGI socket is nginx's setup's own")
    problems = socket_problems(site.server)
    assert not problems, "\n".join(problems)


def test_lighttpd_beside_debian_cgi(request, program, docroot):
    name, mode = request.config.getoption("--server"), request.config.getoption("--mode")
    if name != "lighttpd":
        pytest.skip("Debian's 10-cgi.conf is lighttpd's")
    if not os.path.exists(DEBIAN_LIGHTTPD_CGI):
        pytest.skip(f"no {DEBIAN_LIGHTTPD_CGI} here")
    assert lighttpd_beside_debian_cgi(docroot, program, mode)


def test_apache_beside_cgi_configuration(request, program, docroot):
    name, mode = request.config.getoption("--server"), request.config.getoption("--mode")
    if name != "apache" or mode != "fastcgi":
        pytest.skip("the two Apache configurations meet in FastCGI mode")
    assert apache_beside_cgi_configuration(docroot, program)
