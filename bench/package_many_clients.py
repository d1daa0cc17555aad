#!/usr/bin/env python3
"""Many clients at once through the installed package's setup: the Debian
package built from this tree (dpkg-buildpackage) and installed, its 4
responders started as an administrator starts them, and the stock servers
with the package's files enabled by Debian's own commands, as the package
suite runs them (tests/integration/stock_servers.py):

  - Apache: a2enmod proxy_fcgi; a2enconf folia-cgi-fastcgi; the responders
    by the init script;
  - HAProxy: Debian's haproxy.cfg with the installed folia-cgi.cfg; the
    responders as the units start them, the socket in HAProxy's chroot by
    the README's drop-in;
  - nginx: the site including snippets/folia-cgi-fastcgi.conf; the
    responders as the units start them.

wrk with 1,000 connections asks for the 8 KiB span for 30 s through each,
and every reply must be a 200. Prints a row a server.

    PYTHONPATH=tests:tests/integration:bench python3 bench/package_many_clients.py --source-dir .
        [--servers apache,haproxy,nginx] [--connections 1000] [--threads 4] [--seconds 30]

Not part of the test suite. It installs the package and purges it at the
end, and puts documents under /var/www/html and /srv/lamina: as root, only
where no folia-cgi package is installed (the package suite's rule). Exit
status 1 when a row had a reply other than 200 or a FastCGI line in the
server's logs.
"""

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

import run_package_cases as package
import stock_servers as stock
from harness import servers
from many_clients import gateway_complaints, run_wrk, shown_errors
from workload import SPAN, SPAN_LENGTH, make_document

SETUPS = {
    "apache": (lambda: stock.responders_by_init_script(document_root=stock.DOCROOT),
               lambda: stock.apache(["proxy_fcgi"], ["folia-cgi-fastcgi"], "fastcgi"), stock.DOCROOT),
    # The socket in HAProxy's chroot, as the README's drop-in of the socket
    # unit puts it.
    "haproxy": (lambda: stock.responders_by_units(socket_settings={"ListenStream": package.HAPROXY_SOCKET,
                                                                   "SocketUser": "haproxy"}),
                stock.haproxy, servers.INSTALLED_DOCROOT),
    "nginx": (lambda: stock.responders_by_units(environment={"FOLIA_DOCUMENT_ROOT": stock.DOCROOT}),
              lambda: stock.nginx("folia-cgi-fastcgi.con[f]", "fastcgi"), stock.DOCROOT),
}


@contextlib.contextmanager
def installed(source):
    """The package built from `source` and installed; purged at the end."""
    if package.known_to_dpkg():
        sys.exit(f"bench: {package.PACKAGE} is installed here; this run installs and purges it")
    work = tempfile.mkdtemp(prefix="folia-package-bench-")
    try:
        deb, _ = package.build(source, work)
        subprocess.run(["dpkg", "-i", deb], check=True, stdout=subprocess.DEVNULL)
        yield deb
    finally:
        if package.known_to_dpkg():
            subprocess.run(["dpkg", "--purge", package.PACKAGE], stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


@contextlib.contextmanager
def document_in(docroot):
    """A folder of the run under `docroot` with the 16 MiB document; its URL
    path below the document root."""
    os.makedirs(docroot, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="folia-bench-", dir=docroot)
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "doc")
        make_document(path, 16 << 20)
        os.chmod(path, 0o644)
        yield "/" + os.path.relpath(path, docroot)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--servers", default="apache,haproxy,nginx")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=30)
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: installing the package needs root")
    failed = False
    with installed(os.path.abspath(options.source_dir)) as deb:
        print(f"{os.path.basename(deb)}, {stock.responder_count()} responders; "
              f"wrk -t{options.threads} -c{options.connections} for {options.seconds} s on {SPAN}")
        print("| server | requests | other than 200 | socket errors | slowest | FastCGI lines in its logs |")
        print("|---|---|---|---|---|---|")
        for name in options.servers.split(","):
            responders, start, docroot = SETUPS[name]
            with document_in(docroot) as path, responders(), start() as server:
                url = f"http://{servers.HOST}:{server.port}{servers.SCRIPT_NAME}{path}{SPAN}"
                first = server.get(f"{servers.SCRIPT_NAME}{path}{SPAN}")
                if first.status != 200 or len(first.body) != SPAN_LENGTH:
                    sys.exit(f"bench: {name} answered {first.status} {first.body[:200]!r} for {url}\n"
                             f"{server.log_text()[-2000:]}")
                subprocess.run(["wrk", "-t", "2", "-c", "50", "-d", "2s", url], capture_output=True, check=True)
                requests, other, errors, slowest = run_wrk(url, options)
                complaints = gateway_complaints(server)
            print(f"| {name} | {requests:,} | {other:,} | {shown_errors(errors)} | {slowest} | {len(complaints)} |",
                  flush=True)
            for line in complaints[:3]:
                print(f"    {line}", file=sys.stderr)
            failed = failed or other > 0 or len(complaints) > 0 or requests == 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
