#!/usr/bin/env python3
"""Builds the Debian package with CPack and checks it as an administrator
meets it on Debian's stock configuration: lintian accepts it, the snippets
are conffiles that keep an administrator's edits, installing enables
nothing, the systemd units pass systemd-analyze and their command serves on
the socket the snippets name; then each server's CGI and FastCGI snippet is
enabled with Debian's own commands and the server cases run against the
stock server (lighttpd also beside Debian's 10-cgi.conf and 10-fastcgi.conf).

    run_package_cases.py --build-dir build

It changes the system (dpkg -i, modules enabled in /etc/lighttpd, folders
under /var/www/html and /srv/lamina, sockets and pid files in /run) and puts
it back as it was at the end: the package is purged unless it was installed
before. So it runs only as root; elsewhere it is a skip (exit 77), and under
CI=true every lack is a failure.
"""

import argparse
import contextlib
import fcntl
import glob
import grp
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

import run_server_cases as cases
import stock_servers as stock
from harness import samples, servers
from harness.lacking import unavailable
from harness.processes import status_field

PACKAGE = "folia-cgi"
CONFFILES = ["/etc/apache2/conf-available/folia-cgi.conf", "/etc/apache2/conf-available/folia-cgi-fastcgi.conf",
             "/etc/lighttpd/conf-available/50-folia-cgi.conf",
             "/etc/lighttpd/conf-available/50-folia-cgi-fastcgi.conf",
             "/etc/nginx/snippets/folia-cgi.conf", "/etc/nginx/snippets/folia-cgi-fastcgi.conf"]
UNIT_FILES = [os.path.join(stock.UNITS, name) for name in ("folia-cgi.socket", "folia-cgi.service")]
DOC_DIR = "/usr/share/doc/folia-cgi"
INSTALLED_FILES = [servers.INSTALLED_PROGRAM, "/usr/share/man/man8/folia.cgi.8.gz",
                   *(os.path.join(DOC_DIR, name) for name in ("README.md", "changelog.gz", "copyright",
                                                              "examples/folia-cgi-upstream.conf")),
                   "/usr/share/lintian/overrides/folia-cgi", *CONFFILES, *UNIT_FILES]
TOOLS = {"cpack": "cmake", "dpkg-deb": "dpkg", "lintian": "lintian", "systemd-analyze": "systemd",
         "apache2": "apache2", "a2enmod": "apache2", "a2enconf": "apache2", "lighttpd": "lighttpd",
         "lighty-enable-mod": "lighttpd", "nginx": "nginx", "fcgiwrap": "fcgiwrap", "spawn-fcgi": "spawn-fcgi",
         "multiwatch": "multiwatch"}
# A version that sorts after any of this build's, for the upgrade.
UPGRADE_VERSION = "99:0"
DPKG_LOCK_SECONDS = 300
# Two runs of this suite (from two build folders, say) would share the
# system's package, configuration and sockets: the second waits for the first.
SUITE_LOCK = "/run/lock/folia-package-suite.lock"
LIGHTTPD_DOCROOT = servers.INSTALLED_DOCROOT
LIGHTTPD_LINK = os.path.join(LIGHTTPD_DOCROOT, "cgi-bin", "folia.cgi")


def report(title, faults):
    print(f"{'ok  ' if not faults else 'FAIL'} package: {title}")
    for fault in faults:
        print(f"       {fault}")
    return not faults


def dpkg(*arguments):
    """Runs dpkg, waiting while another dpkg or apt holds its lock."""
    deadline = time.monotonic() + DPKG_LOCK_SECONDS
    while True:
        result = subprocess.run(["dpkg", *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(1)


def installed_version():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE],
                            capture_output=True, text=True)
    return result.stdout.split()[-1] if result.stdout.startswith("install ok installed") else None


def check_files(deb):
    # The package's own listing: a machine may be set to leave docs out on install.
    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
    listed = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    faults = [f"{path} not in the package" for path in INSTALLED_FILES if path not in listed]
    # The installed README's links to files beside it lead somewhere.
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(readme, encoding="utf-8") as text:
        links = set(re.findall(r"\]\(([^):#]+)\)", text.read()))
    faults += [f"README links to {link}, not in the package" for link in sorted(links)
               if os.path.join(DOC_DIR, link) not in listed]
    mode = os.stat(servers.INSTALLED_PROGRAM).st_mode & 0o777
    if mode != 0o755:
        faults.append(f"{servers.INSTALLED_PROGRAM} has mode {mode:o}, expected 755")
    return report("installs the program, the man page, the docs, the snippets and the systemd units", faults)


def check_lintian(deb):
    """Every tag at every level, experimental and pedantic ones included; the
    package's own override file holds the deliberate ones."""
    result = subprocess.run(["lintian", "--info", "--display-experimental", "--pedantic", deb],
                            capture_output=True, text=True)
    faults = [line for line in result.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    if result.returncode != 0 and not faults:
        faults.append(f"lintian ended with {result.returncode}: {result.stderr.strip()}")
    return report("lintian reports no tag outside the package's overrides", faults)


def conffiles():
    """The package's conffiles as dpkg records them: {path: md5sum}."""
    text = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE],
                          check=True, capture_output=True, text=True).stdout
    return {fields[0]: fields[1] for fields in map(str.split, text.splitlines()) if fields}


def check_conffiles(debs):
    """dpkg treats each snippet as a conffile, and an edit of each survives
    reinstalling the package and upgrading it (debs: this version, then a
    later one)."""
    recorded = conffiles()
    faults = [f"{path} is not a conffile" for path in CONFFILES if path not in recorded]
    faults += [f"{path} is a conffile too" for path in recorded if path not in CONFFILES]
    stock_texts = {}
    edit = "\n# an administrator's edit, kept across reinstalling and upgrading\n"
    try:
        for path in CONFFILES:
            with open(path) as f:
                stock_texts[path] = f.read()
            with open(path, "a") as f:
                f.write(edit)
        for what, deb in zip(("reinstalling", "upgrading"), debs):
            # No prompt can be answered: dpkg must keep the edits by itself.
            result = dpkg("-i", deb)
            if result.returncode != 0:
                faults.append(f"{what} failed: {result.stdout}{result.stderr}")
            version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True).stdout
            if installed_version() != version.strip():
                faults.append(f"{what}: {installed_version()} installed, not {version.strip()}")
            for path in CONFFILES:
                with open(path) as f:
                    if not f.read().endswith(edit):
                        faults.append(f"{what} lost the edit of {path}")
    finally:
        for path, text in stock_texts.items():
            with open(path, "w") as f:
                f.write(text)
    checked = " and ".join(("reinstalling", "upgrading")[:len(debs)])
    return report(f"the snippets are conffiles whose edits survive {checked}", faults)


def build(build_dir, folder, version=None):
    """The .deb of the build folder, made by CPack in folder (with another
    version number where given)."""
    os.mkdir(folder)
    subprocess.run(["cpack", "-G", "DEB", "-B", folder, "--config",
                    os.path.join(os.path.abspath(build_dir), "CPackConfig.cmake"),
                    *(["-R", version] if version else [])],
                   check=True, stdout=subprocess.DEVNULL)
    (deb,) = glob.glob(os.path.join(folder, "*.deb"))
    return deb


def check_nothing_enabled():
    """Installing enables no snippet and no unit, and starts nothing."""
    faults = [f"{path} enabled" for pattern in ("/etc/apache2/conf-enabled/*folia*",
                                                 "/etc/lighttpd/conf-enabled/*folia*",
                                                 "/etc/systemd/system/*/folia-cgi*",
                                                 "/etc/systemd/system/folia-cgi*")
              for path in glob.glob(pattern)]
    # nginx -T makes an empty pid file where the stock configuration names one.
    pid_file = "/run/nginx.pid"
    had_pid_file = os.path.exists(pid_file)
    dump = subprocess.run(["nginx", "-T"], env=servers.tool_env(), capture_output=True, text=True)
    if not had_pid_file:
        with contextlib.suppress(FileNotFoundError):
            os.remove(pid_file)
    if dump.returncode != 0:
        faults.append(f"nginx -T failed: {dump.stderr.strip()}")
    elif "folia" in dump.stdout:
        faults.append("nginx's configuration names folia: " +
                      next(line.strip() for line in dump.stdout.splitlines() if "folia" in line))
    if os.path.exists(stock.RESPONDER_SOCKET):
        faults.append(f"{stock.RESPONDER_SOCKET} exists")
    if stock.left_running():
        faults.append(f"{servers.INSTALLED_PROGRAM} runs, or a process that runs it: {stock.left_running()}")
    return report("installing enables no snippet or unit and starts nothing", faults)


def check_units():
    """systemd-analyze accepts the installed units as they are, and the socket
    is the one the nginx and Apache FastCGI snippets connect to."""
    faults = []
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", *UNIT_FILES], capture_output=True, text=True)
    if result.returncode != 0 or result.stdout or result.stderr:
        faults.append(f"systemd-analyze verify ({result.returncode}): {result.stdout}{result.stderr}")
    listen = stock.read_unit("folia-cgi.socket")["Socket"]["ListenStream"]
    for path, pattern in (("/etc/nginx/snippets/folia-cgi-fastcgi.conf", r"fastcgi_pass unix:([^;\s]+);"),
                          ("/etc/apache2/conf-available/folia-cgi-fastcgi.conf", r"proxy:unix:([^|\"]+)\|")):
        with open(path) as f:
            named = re.findall(pattern, f.read())
        if named != [listen]:
            faults.append(f"{path} connects to {named}, the socket unit listens on {listen}")
    return report("systemd-analyze verify accepts the units; the snippets name their socket", faults)


def responders_faults(multiwatch, expected):
    """The responders under multiwatch: as many as its -f asks, all of them
    www-data's, on a socket for www-data's group only."""
    faults = []
    pids = stock.responders_of(multiwatch, expected)
    if len(pids) != expected:
        faults.append(f"{len(pids)} responders run, expected {expected}")
    for pid in pids:
        uid = status_field(pid, "Uid")
        if uid != pwd.getpwnam(servers.RUN_USER).pw_uid:
            faults.append(f"responder {pid} runs as uid {uid}, not {servers.RUN_USER}")
    # The unit leaves the socket root's; spawn-fcgi will not ("I will not set
    # uid to 0"), so the README's command gives it to www-data.
    info = os.stat(stock.RESPONDER_SOCKET)
    owners = (0, pwd.getpwnam(servers.RUN_USER).pw_uid)
    if info.st_mode & 0o777 != 0o660 or info.st_gid != grp.getgrnam(servers.RUN_USER).gr_gid \
            or info.st_uid not in owners:
        faults.append(f"{stock.RESPONDER_SOCKET} has mode {info.st_mode & 0o777:o}, uid {info.st_uid}, "
                      f"gid {info.st_gid}: expected 660, root or {servers.RUN_USER}, group {servers.RUN_USER}")
    return faults, pids


@contextlib.contextmanager
def no_helper():
    yield None


def runs(docs):
    """Each setup: (title, server, mode, the helper that serves the
    server's FastCGI socket, the server, the samples folder, the program's
    path as the server runs it)."""
    program = servers.INSTALLED_PROGRAM
    html, lamina = docs
    return [
        ("Apache, CGI: a2enmod cgid; a2enconf folia-cgi", "apache", "cgi", no_helper,
         lambda: stock.apache(["cgid"], ["folia-cgi"], "cgi"), html, program),
        ("Apache, FastCGI: a2enmod proxy_fcgi; a2enconf folia-cgi-fastcgi; responders by spawn-fcgi",
         "apache", "fastcgi", stock.responders_by_spawn_fcgi,
         lambda: stock.apache(["proxy_fcgi"], ["folia-cgi-fastcgi"], "fastcgi"), html, program),
        ("nginx, CGI: include snippets/folia-cgi.conf; fcgiwrap by spawn-fcgi", "nginx", "cgi",
         stock.fcgiwrap_by_spawn_fcgi, lambda: stock.nginx("folia-cgi.conf", "cgi"), html, program),
        ("nginx, FastCGI: include snippets/folia-cgi-fastcgi.conf; responders as the units start them",
         "nginx", "fastcgi", stock.responders_by_units, lambda: stock.nginx("folia-cgi-fastcgi.conf", "fastcgi"),
         html, program),
        ("lighttpd, CGI: lighty-enable-mod folia-cgi", "lighttpd", "cgi", no_helper,
         lambda: stock.lighttpd(["folia-cgi"], "cgi"), lamina, LIGHTTPD_LINK),
        ("lighttpd, CGI beside Debian's 10-cgi.conf: lighty-enable-mod cgi folia-cgi", "lighttpd", "cgi",
         no_helper, lambda: stock.lighttpd(["cgi", "folia-cgi"], "cgi"), lamina, LIGHTTPD_LINK),
        ("lighttpd, FastCGI: lighty-enable-mod folia-cgi-fastcgi", "lighttpd", "fastcgi", no_helper,
         lambda: stock.lighttpd(["folia-cgi-fastcgi"], "fastcgi"), lamina, program),
        ("lighttpd, FastCGI beside Debian's 10-cgi.conf and 10-fastcgi.conf: "
         "lighty-enable-mod cgi fastcgi folia-cgi-fastcgi", "lighttpd", "fastcgi", no_helper,
         lambda: stock.lighttpd(["cgi", "fastcgi", "folia-cgi-fastcgi"], "fastcgi"), lamina, program),
    ]


def run_setup(title, name, mode, helper, start, docs_folder, program_seen):
    print(f"--- {title}")
    facts = dict(cases.FACTS[name])
    if name == "apache":
        # Without a port in Host, Apache falls back to the port of the
        # virtual host's address: the stock site's is the real one.
        facts["bare_host_port"] = None
    if mode == "fastcgi":
        # A query without "=" becomes the arguments of a CGI run only.
        facts["query_arguments"] = False
    with helper() as multiwatch, start() as server:
        before = None
        if helper in (stock.responders_by_spawn_fcgi, stock.responders_by_units):
            faults, before = responders_faults(multiwatch, stock.responder_count())
            if not report(f"{title}: the responders", faults):
                return 1
        docs_url = docs_folder[len(server.docroot):]
        status = cases.run(cases.Site(server, facts, docs_url, docs_folder, program_seen))
        if before is not None:
            after = stock.responders_of(multiwatch, len(before))
            if not report(f"{title}: the same responders after the cases",
                          [] if sorted(after) == sorted(before) else [f"{before} became {after}"]):
                status = 1
        return status


def check_stock_server_name(html):
    """Debian's default site says `server_name _;`, and nginx passes the
    block's first server_name as SERVER_NAME: every link document then names
    the host "_", as the README warns. Checked so that the warning, and the
    suite's own server_name, go when that changes."""
    with stock.responders_by_units(), stock.nginx("folia-cgi-fastcgi.conf", "fastcgi", server_name="_") as server:
        path = html[len(server.docroot):] + "/docs/guide"
        body = server.get(servers.SCRIPT_NAME + path).body
        expected = cases.link_document(f"http://_:{server.port}{servers.SCRIPT_NAME}{path}\n".encode())
    return report("under the default site's server_name _, the link document names the host _",
                  [] if body == expected else [f"body {body!r}, expected {expected!r}"])


@contextlib.contextmanager
def sample_folders():
    """The samples in a folder of their own under /var/www/html (Apache's
    and nginx's stock document root) and under /srv/lamina (the lighttpd
    snippets'), with the link lighttpd's CGI snippet asks for; whatever was
    not there before is removed at the end."""
    made = []
    try:
        for folder in (LIGHTTPD_DOCROOT, os.path.dirname(LIGHTTPD_LINK)):
            if not os.path.isdir(folder):
                os.mkdir(folder, 0o755)
                made.append(folder)
        if os.path.lexists(LIGHTTPD_LINK):
            if os.path.realpath(LIGHTTPD_LINK) != servers.INSTALLED_PROGRAM:
                raise RuntimeError(f"{LIGHTTPD_LINK} exists and is not the program: an administrator's; "
                                   "the suite leaves it alone")
        else:
            os.symlink(servers.INSTALLED_PROGRAM, LIGHTTPD_LINK)
            made.append(LIGHTTPD_LINK)
        html = tempfile.mkdtemp(prefix="folia-", dir=stock.DOCROOT)
        made.append(html)
        lamina = tempfile.mkdtemp(prefix="folia-", dir=LIGHTTPD_DOCROOT)
        made.append(lamina)
        for folder in (html, lamina):
            os.chmod(folder, 0o755)
            samples.make_samples(folder)
        yield html, lamina
    finally:
        for path in reversed(made):
            if os.path.islink(path) or not os.path.isdir(path):
                os.remove(path)
            else:
                shutil.rmtree(path, ignore_errors=True)


def enabled_state():
    """What the suite enables and must disable again: lighttpd's modules, and
    a2enmod's and a2enconf's notes of what an administrator enabled."""
    return {"lighttpd's modules": sorted(stock.lighttpd_enabled()),
            "/var/lib/apache2": sorted(os.path.relpath(os.path.join(folder, name), "/var/lib/apache2")
                                       for folder, _, names in os.walk("/var/lib/apache2") for name in names)}


def check_restored(before):
    faults = [f"{what}: {sorted(set(now) - set(before[what]))} added, {sorted(set(before[what]) - set(now))} gone"
              for what, now in enabled_state().items() if now != before[what]]
    for path in (stock.RESPONDER_SOCKET, stock.RESPONDER_PID_FILE, stock.FCGIWRAP_SOCKET):
        if os.path.exists(path):
            faults.append(f"{path} is left")
    if stock.left_running():
        faults.append(f"{servers.INSTALLED_PROGRAM} still runs, or a process that runs it: {stock.left_running()}")
    return report("the servers' configuration is as before and nothing is left running", faults)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()

    if os.geteuid() != 0:
        return unavailable("installing the package needs root (dpkg -i)", [])
    lacking = {tool: package for tool, package in TOOLS.items() if not servers.which(tool)}
    if lacking:
        return unavailable(f"no {', '.join(lacking)}", lacking.values())

    with open(SUITE_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return run_all(args.build_dir)


def run_all(build_dir):
    before = installed_version()
    state_before = enabled_state()
    work = tempfile.mkdtemp(prefix="folia-package-")
    results = []
    try:
        deb = build(build_dir, os.path.join(work, "this"))
        print(f"built {os.path.basename(deb)}")
        results.append(check_lintian(deb))
        result = dpkg("-i", deb)
        if result.returncode != 0:
            raise RuntimeError(f"dpkg -i failed: {result.stdout}{result.stderr}")
        results.append(check_files(deb))
        if before is None:
            results.append(check_nothing_enabled())
        else:
            print(f"note: {PACKAGE} {before} was installed before: what it enabled is the administrator's")
        # The later version is purged at the end; on a machine that had the
        # package before it would stay, so there only reinstalling is checked.
        later = [build(build_dir, os.path.join(work, "later"), UPGRADE_VERSION)] if before is None else []
        results.append(check_conffiles([deb, *later]))
        results.append(check_units())
        with sample_folders() as docs:
            for setup in runs(docs):
                results.append(run_setup(*setup) == 0)
            results.append(check_stock_server_name(docs[0]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if before is None:
            result = dpkg("--purge", PACKAGE)
            results.append(report("purged again", [result.stderr.strip()] if result.returncode else []))
        else:
            print(f"note: {PACKAGE} {before} was installed before; this build's package stays installed")
    results.append(check_restored(state_before))
    failed = results.count(False)
    print(f"package: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
