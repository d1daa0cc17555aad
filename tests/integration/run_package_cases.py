#!/usr/bin/env python3
"""Builds the Debian package with CPack, installs it with dpkg and checks it
under the system's apache2 with Debian's stock configuration and mod_cgid:
the package alone must make /cgi-bin/folia.cgi/... serve the documents put
under the stock DocumentRoot.

    run_package_cases.py --build-dir build

It changes the system (dpkg -i, a folder under /var/www/html), so it runs
only as root; the package is removed again unless it was installed before.
Elsewhere it is a skip (exit 77), and under CI=true every lack is a failure.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import run_server_cases as cases
from harness import samples, servers
from harness.lacking import unavailable

PACKAGE = "folia-cgi"
INSTALLED_FILES = [servers.INSTALLED_PROGRAM, "/usr/share/man/man8/folia.cgi.8.gz",
                   "/usr/share/doc/folia-cgi/README.md", "/usr/share/doc/folia-cgi/changelog.gz",
                   "/usr/share/doc/folia-cgi/copyright", "/usr/share/lintian/overrides/folia-cgi",
                   "/etc/apache2/conf-available/folia-cgi.conf", "/etc/apache2/conf-available/folia-cgi-fastcgi.conf",
                   "/etc/lighttpd/conf-available/50-folia-cgi.conf",
                   "/etc/lighttpd/conf-available/50-folia-cgi-fastcgi.conf",
                   "/etc/nginx/snippets/folia-cgi.conf", "/etc/nginx/snippets/folia-cgi-fastcgi.conf",
                   "/lib/systemd/system/folia-cgi.socket", "/lib/systemd/system/folia-cgi.service"]


def installed_version():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE],
                            capture_output=True, text=True)
    return result.stdout.split()[-1] if result.stdout.startswith("install ok installed") else None


def check_files(deb):
    # The package's own listing: a machine may be set to leave docs out on install.
    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
    listed = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    faults = [f"{path} not in the package" for path in INSTALLED_FILES if path not in listed]
    mode = os.stat(servers.INSTALLED_PROGRAM).st_mode & 0o777
    if mode != 0o755:
        faults.append(f"{servers.INSTALLED_PROGRAM} has mode {mode:o}, expected 755")
    for fault in faults:
        print(f"FAIL package: {fault}")
    print(f"{'ok  ' if not faults else 'FAIL'} package: installs the program, the man page and the deploy configs")
    return not faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()

    if os.geteuid() != 0:
        return unavailable("installing the package needs root (dpkg -i)", [])
    tools = {"cpack": "cmake", "dpkg-deb": "dpkg", "a2enmod": "apache2", "apache2": "apache2"}
    lacking = {tool: package for tool, package in tools.items() if not servers.which(tool)}
    if lacking:
        return unavailable(f"no {', '.join(lacking)}", lacking.values())

    before = installed_version()
    work = tempfile.mkdtemp(prefix="folia-package-")
    docs = None
    try:
        subprocess.run(["cpack", "-G", "DEB", "-B", work, "--config",
                        os.path.join(os.path.abspath(args.build_dir), "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        (deb,) = glob.glob(os.path.join(work, "*.deb"))
        print(f"built {os.path.basename(deb)}")
        subprocess.run(["dpkg", "-i", deb], check=True, stdout=subprocess.DEVNULL)
        ok = check_files(deb)

        docs = tempfile.mkdtemp(prefix="folia-", dir=servers.SYSTEM_DOCROOT)
        samples.make_samples(docs)
        with servers.system_apache() as server:
            # Without a port in Host, Apache falls back to the port of the
            # virtual host's address: the stock site's is the real one.
            facts = dict(cases.FACTS["apache"], bare_host_port=None)
            site = cases.Site(server, facts, "/" + os.path.basename(docs), docs, servers.INSTALLED_PROGRAM)
            status = cases.run(site)
        return 0 if ok and status == 0 else 1
    finally:
        if docs:
            shutil.rmtree(docs, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
        if before is None:
            subprocess.run(["dpkg", "--purge", PACKAGE], stdout=subprocess.DEVNULL)
        else:
            print(f"note: {PACKAGE} {before} was installed before; this build's package stays installed")


if __name__ == "__main__":
    sys.exit(main())
