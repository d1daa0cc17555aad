#!/usr/bin/env python3
"""Builds the Debian package as Debian builds it (dpkg-buildpackage, from a
copy of the source tree) and checks it as an administrator meets it on
Debian's stock configuration: lintian accepts it, the snippets are conffiles
that keep an administrator's edits, installing enables nothing, the systemd
units pass systemd-analyze (and its security rating stays 1.5 or better),
the init script starts and stops the responders, and both confine them to
/srv/lamina;
then each server's CGI and FastCGI snippet is enabled with Debian's own
commands and the server cases run against the stock server (lighttpd also
beside Debian's 10-cgi.conf and 10-fastcgi.conf). Last come the maintainer
scripts: an upgrade under running responders and a running lighttpd leaves
no process on the old binary, removal leaves Apache and lighttpd running
without our configurations and nginx starting, and purge leaves no
dangling link and names the nginx file that still includes a snippet.

    run_package_cases.py --source-dir .

It changes the system (the package installed and purged, modules enabled
in /etc/lighttpd and /etc/apache2, lighttpd.conf and Apache's port and log
folder changed for the run, folders under /var/www/html and /srv/lamina,
sockets and pid files in /run) and puts it back as it was at the end. So it
runs only as root, and only where no folia-cgi package is installed (nor
removed and not purged): elsewhere it is a skip (exit 77), and under CI=true
every lack is a failure. The maintainer scripts run with the services they
reload: where a policy-rc.d forbids every action (as in containers), dpkg
runs in a mount namespace of its own in which policy-rc.d leaves the
decision to invoke-rc.d's own rules; the machine's file is not touched.
"""

import argparse
import contextlib
import glob
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import server_cases as cases
import stock_servers as stock
from harness import fastcgi_client as fcgi
from harness import samples, servers
from harness.lacking import unavailable
from harness.processes import machine_lock, members_when, status_field
from harness.scenario import Findings
from harness.texts import VERSION, error

PACKAGE = "folia-cgi"
# nginx reads every file of conf.d/: this one defines the upstream the
# FastCGI snippet passes its requests to, and nothing else.
NGINX_RESPONDERS = "/etc/nginx/conf.d/folia-cgi-responders.conf"
CONFFILES = ["/etc/apache2/conf-available/folia-cgi.conf", "/etc/apache2/conf-available/folia-cgi-fastcgi.conf",
             "/etc/lighttpd/conf-available/50-folia-cgi.conf",
             "/etc/lighttpd/conf-available/50-folia-cgi-fastcgi.conf",
             "/etc/nginx/snippets/folia-cgi.conf", "/etc/nginx/snippets/folia-cgi-fastcgi.conf",
             NGINX_RESPONDERS, "/etc/caddy/folia-cgi.caddy", "/etc/haproxy/folia-cgi.cfg", "/etc/h2o/folia-cgi.conf",
             stock.INIT_SCRIPT, "/etc/default/folia-cgi"]
UNIT_FILES = [os.path.join(stock.UNITS, name) for name in ("folia-cgi.socket", "folia-cgi.service")]
DOC_DIR = "/usr/share/doc/folia-cgi"
INSTALLED_FILES = [servers.INSTALLED_PROGRAM, "/usr/share/man/man8/folia.cgi.8.gz",
                   *(os.path.join(DOC_DIR, name) for name in ("README.md", "changelog.gz", "copyright",
                                                              "examples/folia-cgi-upstream.conf",
                                                              "examples/folia-cgi-hosts.cfg")),
                   "/usr/share/lintian/overrides/folia-cgi", servers.INSTALLED_H2O_PLACEHOLDER + "/folia.cgi",
                   *CONFFILES, *UNIT_FILES]
TOOLS = {"dpkg-buildpackage": "dpkg-dev", "dpkg-checkbuilddeps": "dpkg-dev", "dh": "debhelper",
         "dh_apache2": "apache2-dev", "lintian": "lintian", "systemd-analyze": "systemd", "unshare": "util-linux",
         "apache2": "apache2", "a2enmod": "apache2", "a2enconf": "apache2", "lighttpd": "lighttpd",
         "lighty-enable-mod": "lighttpd", "nginx": "nginx", "fcgiwrap": "fcgiwrap", "spawn-fcgi": "spawn-fcgi",
         "multiwatch": "multiwatch", "haproxy": "haproxy"}
# The later version an upgrade installs: this source with one more
# changelog entry.
UPGRADE_VERSION = VERSION + "+upgrade1"
DPKG_LOCK_SECONDS = 300
# Two runs of this suite (from two build folders, say) would share the
# system's package, configuration and sockets: the second waits for the
# first.
SUITE_LOCK = "folia-package-suite"
LIGHTTPD_DOCROOT = servers.INSTALLED_DOCROOT
# systemd-analyze security's overall exposure of the service: no worse than
# the sandboxing lines gave before the confinement was added.
SECURITY_EXPOSURE = 1.5
LIGHTTPD_LINK = os.path.join(LIGHTTPD_DOCROOT, "cgi-bin", "folia.cgi")
POLICY_RC_D = "/usr/sbin/policy-rc.d"
# In dpkg's namespace: what invoke-rc.d's own rules refuse (it asks about
# such an action in parentheses, as "(start)") stays refused; the rest runs.
POLICY = """#!/bin/sh
for argument; do case "$argument" in "("*")") exit 101;; esac; done
exit 0
"""
# Set by run_all: the policy dpkg's maintainer scripts see.
policy_file = None


# Every check of the run (harness.scenario).
findings = Findings("package")


def report(title, faults):
    """Reports one check; whether it passed."""
    return not findings.check(f"package: {title}", faults)


def dpkg(*arguments):
    """Runs dpkg, waiting while another dpkg or apt holds its lock; its
    maintainer scripts may act on services as invoke-rc.d's rules allow."""
    command = ["dpkg", *arguments]
    if os.path.exists(POLICY_RC_D):
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   f'mount --bind "$0" {POLICY_RC_D} && exec "$@"', policy_file, *command]
    deadline = time.monotonic() + DPKG_LOCK_SECONDS
    while True:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=servers.tool_env())
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(1)


def known_to_dpkg():
    """The package's state where dpkg has it installed, or removed with its
    conffiles kept ("ii 1.0.0", "rc 1.0.0"); None where it has neither."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", PACKAGE],
                            capture_output=True, text=True)
    state = result.stdout.strip()
    return state if result.returncode == 0 and state[:1] not in ("u", "p", "") else None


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


def check_lintian(changes):
    """Every tag at every level, experimental and pedantic ones included, for
    the package and its build's record; the package's own override file
    holds the deliberate ones."""
    result = subprocess.run(["lintian", "--info", "--display-experimental", "--pedantic", changes],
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


def check_conffiles(steps):
    """dpkg treats each snippet and the init script's files as conffiles, and
    an edit of each survives each step: (what, the .deb installed)."""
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
        for what, deb in steps:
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
    checked = " and ".join(what for what, _ in steps)
    return report(f"the configuration files are conffiles whose edits survive {checked}", faults)


def copy_source(source, folder):
    """The source tree's files, as a clean clone has them plus any changes
    not yet committed, without build trees or what a package build leaves."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0:
        for name in filter(None, listed.stdout.decode().split("\0")):
            path = os.path.join(source, name)
            if os.path.lexists(path):
                os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
                shutil.copy2(path, os.path.join(folder, name), follow_symlinks=False)
    else:
        shutil.copytree(source, folder, symlinks=True, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("build", "build-*", ".git", "__pycache__"))


def build(source, folder, version=None):
    """The .deb that dpkg-buildpackage -b makes from a copy of the source in
    folder (with one more changelog entry, of version, where given)."""
    tree = os.path.join(folder, "folia-cgi")
    os.makedirs(tree)
    copy_source(source, tree)
    if version:
        changelog = os.path.join(tree, "debian", "changelog")
        with open(changelog) as f:
            older = f.read()
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
        with open(changelog, "w") as f:
            f.write(f"folia-cgi ({version}) unstable; urgency=medium\n\n"
                    "  * The package suite's upgrade: the same source, a later version.\n\n"
                    f" -- folia.cgi maintainers <maintainers@folia.invalid>  {date}\n\n{older}")
    log = os.path.join(folder, "dpkg-buildpackage.log")
    with open(log, "w") as out:
        result = subprocess.run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        with open(log) as f:
            raise RuntimeError(f"dpkg-buildpackage failed ({result.returncode}):\n{f.read()[-4000:]}")
    (deb,) = glob.glob(os.path.join(folder, f"{PACKAGE}_*.deb"))
    (changes,) = glob.glob(os.path.join(folder, f"{PACKAGE}_*.changes"))
    return deb, changes


def check_build_dependencies(source):
    """debian/control names every package the build needs: dpkg-checkbuilddeps
    agrees with this machine (the build itself then shows none is missing)."""
    result = subprocess.run(["dpkg-checkbuilddeps"], cwd=source, capture_output=True, text=True)
    return report("dpkg-checkbuilddeps finds every build dependency of debian/control",
                  [] if result.returncode == 0 else [result.stderr.strip()])


def check_version(deb):
    """One version everywhere: debian/changelog's is the package's, the
    installed program's --version and the man page's."""
    faults = []
    package_version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True).stdout.strip()
    if package_version != VERSION:
        faults.append(f"the package is version {package_version}, debian/changelog says {VERSION}")
    printed = subprocess.run([servers.INSTALLED_PROGRAM, "--version"], env={}, capture_output=True)
    if (printed.returncode, printed.stdout) != (0, f"folia.cgi {VERSION}\n".encode()):
        faults.append(f"folia.cgi --version gave {printed.stdout!r}, status {printed.returncode}")
    man = subprocess.run(["zcat", "/usr/share/man/man8/folia.cgi.8.gz"], capture_output=True, text=True).stdout
    heading = next((line for line in man.splitlines() if line.startswith(".TH ")), "")
    if f'"folia.cgi {VERSION}"' not in heading:
        faults.append(f"the man page's heading is {heading!r}")
    return report(f"version {VERSION} in the package, --version and the man page", faults)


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
    else:
        # nginx -T shows each file it reads after "# configuration file
        # PATH:". The upstream of conf.d/ is read, and is all of ours: no
        # server or location, and nothing passes a request to it.
        files = re.split(r"^# configuration file (\S+):\n", dump.stdout, flags=re.M)
        read = dict(zip(files[1::2], files[2::2]))
        lines = [line.strip() for line in read.pop(NGINX_RESPONDERS, "").splitlines()]
        directives = [line for line in lines if line and not line.startswith("#")]
        if directives[:1] != ["upstream folia_cgi_responders {"] or directives[-1:] != ["}"]:
            faults.append(f"{NGINX_RESPONDERS} is not the upstream alone: {directives}")
        ours = [line.strip() for text in [files[0], *read.values()] for line in text.splitlines() if "folia" in line]
        if ours:
            faults.append("nginx's configuration names folia: " + ours[0])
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
    for path, pattern in ((NGINX_RESPONDERS, r"server unix:([^;\s]+);"),
                          ("/etc/apache2/conf-available/folia-cgi-fastcgi.conf", r"proxy:unix:([^|\"]+)\|")):
        with open(path) as f:
            named = re.findall(pattern, f.read())
        if named != [listen]:
            faults.append(f"{path} connects to {named}, the socket unit listens on {listen}")
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", UNIT_FILES[1]],
                            capture_output=True, text=True)
    exposure = re.search(r"Overall exposure level for folia-cgi\.service: ([0-9.]+)", result.stdout)
    if exposure is None or float(exposure.group(1)) > SECURITY_EXPOSURE:
        faults.append(f"systemd-analyze security: {exposure.group(0) if exposure else result.stdout[-500:]}"
                      f"{result.stderr[-500:]}, {SECURITY_EXPOSURE} at most expected")
    return report("systemd-analyze verify accepts the units, security rates the service "
                  f"{exposure.group(1) if exposure else '?'}; the snippets name their socket", faults)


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
        ("Apache, FastCGI: a2enmod proxy_fcgi; a2enconf folia-cgi-fastcgi; responders by the init script",
         "apache", "fastcgi", stock.responders_by_init_script,
         lambda: stock.apache(["proxy_fcgi"], ["folia-cgi-fastcgi"], "fastcgi"), html, program),
        ("nginx, CGI: include snippets/folia-cgi.con[f]; fcgiwrap by spawn-fcgi", "nginx", "cgi",
         stock.fcgiwrap_by_spawn_fcgi, lambda: stock.nginx("folia-cgi.con[f]", "cgi"), html, program),
        ("nginx, FastCGI: include snippets/folia-cgi-fastcgi.con[f]; responders as the units start them",
         "nginx", "fastcgi", stock.responders_by_units, lambda: stock.nginx("folia-cgi-fastcgi.con[f]", "fastcgi"),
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
    if helper is stock.responders_by_init_script:
        # The init script starts the responders in /, not in their folder.
        facts["directory"] = "/"
    # The stock Apache and nginx serve /var/www/html: their responders are
    # set to that folder, as the README has an administrator do whose
    # documents lie there (the shipped folder is /srv/lamina).
    confined = {}
    if helper is stock.responders_by_init_script and docs_folder.startswith(stock.DOCROOT + "/"):
        confined = {"document_root": stock.DOCROOT}
    if helper is stock.responders_by_units and docs_folder.startswith(stock.DOCROOT + "/"):
        confined = {"environment": {"FOLIA_DOCUMENT_ROOT": stock.DOCROOT}}
    with helper(**confined) as multiwatch, start() as server:
        before = None
        if helper in (stock.responders_by_init_script, stock.responders_by_units):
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
    with stock.responders_by_units(environment={"FOLIA_DOCUMENT_ROOT": stock.DOCROOT}), \
            stock.nginx("folia-cgi-fastcgi.conf", "fastcgi", server_name="_") as server:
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


def check_init_script():
    """/etc/init.d/folia-cgi: status tells whether the responders run, start
    starts them as /etc/default/folia-cgi says (four, as www-data, in /, on
    the snippets' socket), and stop leaves none serving and no socket, also
    when multiwatch was killed and its responders serve on without it."""
    faults = []
    status = stock.service("folia-cgi", "status", check=False)
    if status.returncode != 3:
        faults.append(f"status before start: exit {status.returncode}, expected 3: {status.stdout.strip()}")
    with stock.responders_by_init_script() as multiwatch:
        found, pids = responders_faults(multiwatch, stock.responder_count())
        faults += found
        faults += [f"responder {pid} works in {os.readlink(f'/proc/{pid}/cwd')}, not /" for pid in pids
                   if os.readlink(f"/proc/{pid}/cwd") != "/"]
        status = stock.service("folia-cgi", "status", check=False)
        if status.returncode != 0 or f"{len(pids)} responders" not in status.stdout:
            faults.append(f"status while running: exit {status.returncode}: {status.stdout.strip()}")
        session = os.getsid(multiwatch)
    left = members_when([session], "folia.cgi", 0, servers.STOP_SECONDS)
    if left or stock.left_running():
        faults.append(f"after stop, still running: {left or stock.left_running()}")
    faults += [f"after stop, {path} is left" for path in (stock.RESPONDER_SOCKET, stock.RESPONDER_PID_FILE)
               if os.path.exists(path)]
    status = stock.service("folia-cgi", "status", check=False)
    if status.returncode != 3:
        faults.append(f"status after stop: exit {status.returncode}, expected 3: {status.stdout.strip()}")

    # multiwatch killed: its responders go on serving the socket, which
    # status says, and stop ends them too.
    with stock.responders_by_init_script() as multiwatch:
        pids = stock.responders_of(multiwatch, stock.responder_count())
        session = os.getsid(multiwatch)
        os.kill(multiwatch, signal.SIGKILL)
        orphaned = members_when([session], "folia.cgi", len(pids), servers.STOP_SECONDS)
        status = stock.service("folia-cgi", "status", check=False)
        if status.returncode != 1 or f"{len(orphaned)} responders still serve" not in status.stdout:
            faults.append(f"status with multiwatch killed and {len(orphaned)} responders left: "
                          f"exit {status.returncode}: {status.stdout.strip()}")
    left = members_when([session], "folia.cgi", 0, servers.STOP_SECONDS)
    if left or stock.left_running():
        faults.append(f"after stop with multiwatch killed, still running: {left or stock.left_running()}")
    faults += [f"after stop with multiwatch killed, {path} is left"
               for path in (stock.RESPONDER_SOCKET, stock.RESPONDER_PID_FILE) if os.path.exists(path)]
    return report("the init script starts, reports and stops the responders, those of a killed multiwatch too",
                  faults)


def confinement_faults(html, lamina):
    """Requests straight to the responders on the shipped socket, as any
    peer of it may send them: a document under /srv/lamina is answered, one
    under /var/www/html, /etc/passwd and a link to it are each the refused
    open's 599; then, through the stock nginx (root /var/www/html), the
    same 599 for its document."""
    link = os.path.join(lamina, "passwd-link")
    os.symlink("/etc/passwd", link)
    denied = b"folia.cgi: " + error("open", "EACCES").encode() + b"\n"
    asked = [(f"{lamina}/docs/guide;size", b"\n\n" + samples.GUIDE_SIZE.to_bytes(4, "little")),
             (f"{html}/docs/guide;bytes=0-11", denied), ("/etc/passwd;bytes=0-99", denied),
             (f"{link};bytes=0-99", denied),
             (f"{link};size", b"folia.cgi: " + error("stat", "EACCES").encode() + b"\n")]
    faults = []
    try:
        for path, ending in asked:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(servers.START_SECONDS)
                sock.connect(stock.RESPONDER_SOCKET)
                sock.sendall(fcgi.request_bytes({"PATH_TRANSLATED": path, "PATH_INFO": "/x", "SERVER_NAME": "a",
                                                 "SERVER_PORT": "80", "SCRIPT_NAME": servers.SCRIPT_NAME}))
                got = fcgi.read_reply(sock).stdout
            if not got.endswith(ending) or b"root:" in got:
                faults.append(f"{path}: {got[:200]!r}, expected it to end with {ending!r}")
    finally:
        os.remove(link)
    return faults


def check_confinement(html, lamina):
    """The responders as the unit and as the init script start them are
    confined to the shipped folder, /srv/lamina; the init script refuses to
    start, and says why, where that folder is missing."""
    faults = []
    for title, helper in (("the unit", stock.responders_by_units), ("the init script", stock.responders_by_init_script)):
        with helper():
            faults += [f"{title}: {fault}" for fault in confinement_faults(html, lamina)]
            if helper is stock.responders_by_units:
                with stock.nginx("folia-cgi-fastcgi.conf", "fastcgi") as server:
                    reply = server.get(f"{servers.SCRIPT_NAME}{html[len(server.docroot):]}/docs/guide;bytes=0-11")
                    if (reply.status, reply.body) != (599, f"folia.cgi: {error('open', 'EACCES')}\n".encode()):
                        faults.append(f"{title}, through nginx: {reply.status} {reply.body[:200]!r}")
    missing = "/nonexistent-folia-documents"
    with stock.edited(stock.INIT_SETTINGS, (r"(?m)^FOLIA_DOCUMENT_ROOT=.*$", f"FOLIA_DOCUMENT_ROOT={missing}")):
        result = stock.service("folia-cgi", "start", check=False)
        said = result.stdout + result.stderr
        if result.returncode != 6 or missing not in said or stock.left_running() \
                or os.path.exists(stock.RESPONDER_SOCKET):
            faults.append(f"init script with {missing}: exit {result.returncode}, {said.strip()!r}, "
                          f"running: {stock.left_running()}")
        stock.service("folia-cgi", "stop", check=False)
    return report("the unit and the init script confine the responders to /srv/lamina; "
                  "the init script refuses a missing folder", faults)


# Where the README has the responders' socket for HAProxy, in its chroot.
HAPROXY_SOCKET = "/var/lib/haproxy/folia-cgi.socket"


def check_haproxy_beside_others(html, lamina):
    """HAProxy, chrooted as Debian ships it, and nginx reach the same
    responders as the README sets them up: the socket in HAProxy's chroot
    and a link to it where nginx looks, made by a drop-in of the socket unit
    and by the init script's SOCKET and SOCKET_LINK. Stopped, neither socket
    nor link is left, also where the init script's settings were changed
    back while it ran."""
    folders = f"{stock.DOCROOT}:{LIGHTTPD_DOCROOT}"
    moved = {"SOCKET": HAPROXY_SOCKET, "SOCKET_LINK": stock.RESPONDER_SOCKET, "SOCKET_USER": "haproxy"}
    ways = [("under the units", lambda: stock.responders_by_units(
                environment={"FOLIA_DOCUMENT_ROOT": folders},
                socket_settings={"ListenStream": HAPROXY_SOCKET, "Symlinks": stock.RESPONDER_SOCKET,
                                 "SocketUser": "haproxy"})),
            ("under the init script", lambda: stock.responders_by_init_script(
                settings={"FOLIA_DOCUMENT_ROOT": folders, **moved}))]
    faults = []
    for title, responders in ways:
        with responders(), stock.haproxy() as haproxy, \
                stock.nginx("folia-cgi-fastcgi.con[f]", "fastcgi") as nginx:
            for server, url in ((haproxy, lamina[len(LIGHTTPD_DOCROOT):]), (nginx, html[len(stock.DOCROOT):])):
                failed = size_reply(server, url)
                if failed:
                    faults.append(f"{title}, through {server.name}: {failed}\n{server.log_text()[-600:]}")
        faults += [f"{title}: {path} is left after the stop" for path in (HAPROXY_SOCKET, stock.RESPONDER_SOCKET)
                   if os.path.lexists(path)]
    # Started with the socket moved, stopped after the settings went
    # back to the shipped ones: what the start made still goes.
    with stock.init_settings(moved):
        stock.service("folia-cgi", "start")
    stock.service("folia-cgi", "stop", check=False)
    faults += [f"a stop after the settings changed leaves {path}" for path in (HAPROXY_SOCKET,
                                                                             stock.RESPONDER_SOCKET)
               if os.path.lexists(path)]
    return report("HAProxy, chrooted, and nginx reach the same responders under the units and the init "
                  "script; no socket or link is left after a stop", faults)


def size_reply(server, docs_url):
    """The size reply of the sample guide through server, or a fault."""
    reply = server.get(f"{servers.SCRIPT_NAME}{docs_url}/docs/guide;size")
    expected = samples.GUIDE_SIZE.to_bytes(4, "little")
    return None if (reply.status, reply.body) == (200, expected) else f"{reply.status} {reply.body[:200]!r}"


def check_upgrade(later, lamina):
    """An upgrade with the init script's responders and lighttpd's own
    (lighttpd from /etc, with the FastCGI module) running: afterwards no
    process runs the replaced binary, both sets run the new one, and every
    edit of a conffile is kept."""
    docs_url = lamina[len(LIGHTTPD_DOCROOT):]
    faults = []
    with stock.responders_by_init_script() as multiwatch, stock.lighttpd_modules(["folia-cgi-fastcgi"]), \
            stock.system_lighttpd("fastcgi") as server:
        failed = size_reply(server, docs_url)
        if failed:
            return report("upgrade: lighttpd serves through its responders before", [failed])
        before = set(stock.left_running())
        upgraded = check_conffiles([("upgrading", later)])
        deleted = stock.deleted_programs()
        faults += [f"runs the replaced binary: {entry}" for entry in deleted]
        now = stock.running(stock.RESPONDER_PID_FILE)
        if now is None or now == multiwatch:
            faults.append(f"the init script's multiwatch is {now}, was {multiwatch}: not restarted")
        else:
            found, _ = responders_faults(now, stock.responder_count())
            faults += found
        failed = size_reply(server, docs_url)
        if failed:
            faults.append(f"lighttpd after the upgrade: {failed}")
        if not set(stock.left_running()) - before:
            faults.append("no process of the program was started anew")
    return report(f"upgrading to {UPGRADE_VERSION} restarts the responders of the init script and of lighttpd",
                  faults) and upgraded


def dangling_links():
    return [path for pattern in ("/etc/apache2/conf-enabled/*", "/etc/lighttpd/conf-enabled/*")
            for path in glob.glob(pattern) if os.path.islink(path) and not os.path.exists(path)]


NGINX_SITE = "/etc/nginx/sites-available/folia-package-suite"
NGINX_SNIPPET = "/etc/nginx/snippets/folia-cgi-fastcgi.conf"
# The include line as the README writes it: a pattern.
NGINX_SNIPPET_PATTERN = "/etc/nginx/snippets/folia-cgi-fastcgi.con[f]"


@contextlib.contextmanager
def admin_nginx_site():
    """An administrator's nginx site (not enabled) that includes our FastCGI
    snippet, as the README's example site does."""
    if os.path.lexists(NGINX_SITE):
        raise RuntimeError(f"{NGINX_SITE} exists: an administrator's; the suite leaves it alone")
    with open(NGINX_SITE, "w") as f:
        f.write(f"server {{\n\tlisten 127.0.0.1:9;\n\troot /srv/lamina;\n\tinclude {NGINX_SNIPPET};\n}}\n")
    try:
        yield
    finally:
        os.remove(NGINX_SITE)


@contextlib.contextmanager
def apache_enabled(modules, confs):
    """a2enmod and a2enconf on /etc/apache2 itself, their notes of what an
    administrator enabled kept in a copy of /var/lib/apache2; what is still
    enabled at the end is disabled again the same way."""
    with stock._folder("apache-state") as folder:
        state = os.path.join(folder, "state")
        shutil.copytree("/var/lib/apache2", state, symlinks=True)
        env = servers.tool_env(APACHE_STATE_DIRECTORY=state)
        try:
            stock.run_quiet(["a2enmod", "-q", *modules], env)
            stock.run_quiet(["a2enconf", "-q", *confs], env)
            yield
        finally:
            for kind, names in (("conf", confs), ("mod", modules)):
                for name in names:
                    if glob.glob(f"/etc/apache2/{kind}s-enabled/{name}.*"):
                        stock.run_quiet([f"a2dis{kind}", "-q", name], env)


def lighttpd_configuration_faults():
    """What would keep lighttpd from starting anew on /etc/lighttpd: its
    configuration as it parses it, and each program it starts (bin-path),
    which must still be there; lighttpd -tt reports a missing one but exits
    0."""
    printed = subprocess.run(["lighttpd", "-p", "-f", "/etc/lighttpd/lighttpd.conf"], env=servers.tool_env(),
                             capture_output=True, text=True)
    if printed.returncode != 0:
        return [f"lighttpd's configuration fails: {printed.stderr.strip()}"]
    programs = re.findall(r'"bin-path"\s*=>\s*"([^"]+)"', printed.stdout)
    return [f"lighttpd's configuration starts {program}, which is gone" for program in programs
            if not os.access(program.split()[0], os.X_OK)]


FRONT_END_FILES = {"caddy": "/etc/caddy/folia-cgi.caddy", "haproxy": "/etc/haproxy/folia-cgi.cfg",
                   "h2o": "/etc/h2o/folia-cgi.conf"}


# The lines the README has an administrator add, which read our files:
# Caddy's import a pattern (absolute here, since the checked copy of the
# Caddyfile lies elsewhere), HAProxy's -f and H2O's !file exact names.
CADDY_IMPORT = "/etc/caddy/folia-cgi*.caddy"
HAPROXY_OPTIONS = f'EXTRAOPTS="-f {FRONT_END_FILES["haproxy"]}"'
H2O_HOST = f'hosts:\n  "docs.example.org:80":\n    paths:\n      /cgi-bin: !file {FRONT_END_FILES["h2o"]}\n'


def front_end_checks(with_ours):
    """Caddy, HAProxy and H2O (those installed) checking Debian's
    configuration of each as the server does before it starts, and with
    `with_ours` that configuration with the one line that reads our file
    added as the README says: {name: (exit status, output)}."""
    results = {}
    with tempfile.TemporaryDirectory(prefix="folia-front-ends-") as folder:
        checks = {}
        if servers.which("haproxy"):
            checks["haproxy"] = ["haproxy", "-c", "-f", "/etc/haproxy/haproxy.cfg",
                                 *(["-f", FRONT_END_FILES["haproxy"]] if with_ours else [])]
        if servers.which("caddy") and os.path.exists("/etc/caddy/Caddyfile"):
            with open("/etc/caddy/Caddyfile") as f:
                text = f.read()
            if with_ours:
                text = text.replace(":80 {\n", f":80 {{\n\timport {CADDY_IMPORT}\n", 1)
            servers._write(os.path.join(folder, "Caddyfile"), text)
            checks["caddy"] = ["env", f"HOME={folder}", "caddy", "validate", "--config",
                               os.path.join(folder, "Caddyfile"), "--adapter", "caddyfile"]
        if servers.which("h2o") and os.path.exists("/etc/h2o/h2o.conf"):
            with open("/etc/h2o/h2o.conf") as f:
                text = f.read()
            if with_ours:
                text = text.replace("hosts:\n", H2O_HOST, 1)
            servers._write(os.path.join(folder, "h2o.conf"), text)
            checks["h2o"] = ["h2o", "-t", "-c", os.path.join(folder, "h2o.conf")]
        for name, command in checks.items():
            result = subprocess.run(command, env=servers.tool_env(), capture_output=True, text=True, cwd=folder)
            results[name] = (result.returncode, (result.stdout + result.stderr).strip())
    return results


def front_end_configuration_faults(with_ours):
    """What would keep Caddy, HAProxy or H2O from starting anew (front_end_checks)."""
    faults = [f"{name}'s configuration{' with ours' if with_ours else ''} fails: {output[-400:]}"
              for name, (status, output) in front_end_checks(with_ours).items() if status != 0]
    if with_ours and servers.which("h2o") and not os.path.exists(servers.INSTALLED_H2O_PLACEHOLDER + "/folia.cgi"):
        faults.append("H2O's placeholder is not installed")
    return faults


# After a purge, with the README's lines still in: what each server says.
# Caddy's pattern matches nothing and it starts; HAProxy and H2O refuse.
AFTER_PURGE = {"caddy": None, "haproxy": "Cannot open configuration file",
               "h2o": "could not open configuration file"}


def purged_front_end_faults():
    """Caddy, HAProxy and H2O after a purge with the README's lines still in
    them: Caddy starts, HAProxy and H2O refuse as the README says."""
    faults = []
    for name, (status, output) in front_end_checks(True).items():
        refusal = AFTER_PURGE[name]
        if refusal is None and status != 0:
            faults.append(f"{name} with the README's line fails after purge: {output[-400:]}")
        if refusal is not None and (status == 0 or refusal not in output or FRONT_END_FILES[name] not in output):
            faults.append(f"{name} after purge: exit {status}, not the README's refusal {refusal!r}: {output[-400:]}")
        if refusal is not None:
            print(f"       after purge, as the README warns, {name} says: "
                  f"{next((line for line in output.splitlines() if refusal in line), output[-200:]).strip()}")
    return faults


def dpkg_denied(*arguments):
    """Runs dpkg where policy-rc.d denies every service action, as in many
    containers: the maintainer scripts start and stop nothing."""
    denying = os.path.join(os.path.dirname(policy_file), "policy-rc.d-deny")
    with open(denying, "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(denying, 0o755)
    made = not os.path.exists(POLICY_RC_D)
    if made:
        shutil.copy(denying, POLICY_RC_D)
    try:
        command = ["dpkg", *arguments] if made else [
            "unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount --bind "$0" {POLICY_RC_D} && exec "$@"', denying, "dpkg", *arguments]
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=servers.tool_env())
    finally:
        if made:
            os.remove(POLICY_RC_D)


def check_removal_where_denied(deb):
    """Removal while the init script's responders run, where policy-rc.d
    denies the stop: they go on serving the deleted binary, and the init
    script, left with the conffiles, still stops them (as the README says),
    leaving no socket or pid file; the package is then installed again."""
    faults = []
    with stock.responders_by_init_script():
        result = dpkg_denied("--remove", PACKAGE)
        if result.returncode != 0:
            faults.append(f"dpkg --remove failed: {result.stdout}{result.stderr}")
        if not stock.left_running():
            faults.append("the responders ended with the removal although its stop was denied: nothing to test")
        stop = subprocess.run(["sh", "/etc/init.d/folia-cgi", "stop"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env=servers.tool_env())
        if stop.returncode != 0:
            faults.append(f"the init script's stop exits {stop.returncode}: {stop.stdout}{stop.stderr}")
        if stock.left_running():
            faults.append(f"after the init script's stop, still running: {stock.left_running()}")
        faults += [f"after the init script's stop, {path} is left"
                   for path in (stock.RESPONDER_SOCKET, stock.RESPONDER_PID_FILE) if os.path.exists(path)]
    result = dpkg("-i", deb)
    if result.returncode != 0:
        raise RuntimeError(f"dpkg -i after the removal failed: {result.stdout}{result.stderr}")
    return report("removal where service actions are denied leaves the responders running, and the init "
                  "script left behind stops them", faults)


def nginx_answer_faults(snippet, status, when):
    """The stock nginx including `snippet` must start, and answer the
    program's URL with `status`."""
    try:
        with stock.nginx(snippet, "fastcgi") as nginx:
            reply = nginx.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
            return [] if reply.status == status else [f"nginx {when} answers {reply.status}, not {status}"]
    except RuntimeError as error:
        return [f"nginx does not start {when}: {error}"]


@contextlib.contextmanager
def exact_readers():
    """HAProxy's and H2O's configurations in /etc with the README's line
    that reads our file by its exact name (those installed), put back at
    the end; yields the files changed."""
    with contextlib.ExitStack() as stack:
        changed = []
        if os.path.exists("/etc/default/haproxy"):
            stack.enter_context(stock.edited("/etc/default/haproxy", (r"\Z", f"\n{HAPROXY_OPTIONS}\n")))
            changed.append("/etc/default/haproxy")
        if os.path.exists("/etc/h2o/h2o.conf"):
            stack.enter_context(stock.edited("/etc/h2o/h2o.conf", (r"(?m)^hosts:\n", H2O_HOST)))
            changed.append("/etc/h2o/h2o.conf")
        yield changed


def check_removal_and_purge(html, lamina):
    """Removal with lighttpd (FastCGI module) and Apache (CGI configuration)
    running from /etc, and nginx's, HAProxy's and H2O's configurations
    reading our files by their exact names; then, after an administrator
    enabled the lighttpd module again, purge."""
    faults = front_end_configuration_faults(True)
    lighttpd_url, apache_url = lamina[len(LIGHTTPD_DOCROOT):], html[len(stock.DOCROOT):]
    with stock.responders_by_init_script(), stock.lighttpd_modules(["folia-cgi-fastcgi"]), \
            apache_enabled(["cgid"], ["folia-cgi"]), admin_nginx_site(), exact_readers() as readers, \
            stock.system_lighttpd("fastcgi") as lighttpd, stock.system_apache("cgi") as apache:
        for server, url in ((lighttpd, lighttpd_url), (apache, apache_url)):
            failed = size_reply(server, url)
            if failed:
                return report(f"removal: {server.name} serves the program before", [failed])
        apache_pid = stock.running("/run/apache2/apache2.pid")
        result = dpkg("--remove", PACKAGE)
        if result.returncode != 0:
            faults.append(f"dpkg --remove failed: {result.stdout}{result.stderr}")
        faults += [f"{path} is still enabled" for path in glob.glob("/etc/*/conf-enabled/*folia-cgi*")]
        for server in (lighttpd, apache):
            reply = server.get(f"{servers.SCRIPT_NAME}/docs/guide;size")
            if reply.status != 404:
                faults.append(f"{server.name} answers the program's URL with {reply.status}, not 404: not reloaded")
        if stock.running("/run/apache2/apache2.pid") != apache_pid:
            faults.append("Apache was restarted, not reloaded")
        faults += lighttpd_configuration_faults()
        faults += front_end_configuration_faults(False)
        if stock.left_running():
            faults.append(f"still running after removal: {stock.left_running()}")
        faults += nginx_answer_faults(NGINX_SNIPPET, 502, "with the removed package's snippet, without responders")
        removed = report("removal disables our lighttpd and Apache configurations, reloads both and stops every "
                         "responder; nginx still starts, and Caddy's, HAProxy's and H2O's configurations hold "
                         "(with ours read before)", faults)

        # An administrator enables the module again while the conffiles remain.
        stock.run_quiet(["lighty-enable-mod", "folia-cgi-fastcgi"])
        purge_faults = []
        result = dpkg("--purge", PACKAGE)
        if result.returncode != 0:
            purge_faults.append(f"dpkg --purge failed: {result.stdout}{result.stderr}")
        purge_faults += [f"{path} dangles" for path in dangling_links()]
        for reader in [NGINX_SITE, *readers]:
            if reader not in result.stderr:
                purge_faults.append(f"purge does not name {reader}, which reads a purged file: {result.stderr}")
        if lighttpd.get("/").status >= 500 or stock.running("/run/lighttpd.pid") is None:
            purge_faults.append("lighttpd does not run after purge")
    # Debian's own configurations, the README's lines taken out again, and
    # the servers with those lines still in.
    purge_faults += front_end_configuration_faults(False)
    purge_faults += purged_front_end_faults()
    # An include of the snippet as a pattern, as the README writes it,
    # matches nothing now: nginx starts without it.
    purge_faults += nginx_answer_faults(NGINX_SNIPPET_PATTERN, 404, "after purge, with the snippet's pattern")
    # What purge does to an nginx site that still includes the snippet by
    # its exact name, as the README warns: nginx refuses its configuration.
    try:
        with stock.nginx(NGINX_SNIPPET, "fastcgi"):
            purge_faults.append("nginx starts with an include of a purged snippet")
    except RuntimeError as error:
        message = next((line for line in str(error).splitlines() if "folia-cgi-fastcgi.conf" in line), str(error))
        print(f"       after purge, as the README warns, nginx says: {message.strip()}")
        if NGINX_SNIPPET not in message:
            purge_faults.append(f"nginx fails otherwise: {error}")
    return [removed, report("purge leaves no dangling link and names every file that reads a purged one by "
                            "its exact name; nginx and Caddy start with the README's patterns, HAProxy and H2O "
                            "refuse as it says", purge_faults)]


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
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()

    if os.geteuid() != 0:
        return unavailable("installing the package needs root (dpkg -i)", [])
    lacking = {tool: package for tool, package in TOOLS.items() if not servers.which(tool)}
    if lacking:
        return unavailable(f"no {', '.join(lacking)}", lacking.values())
    with machine_lock(SUITE_LOCK):
        # An administrator's package, or its conffiles, would be replaced
        # and purged: this machine is not the suite's to change.
        known = known_to_dpkg()
        if known:
            return unavailable(f"{PACKAGE} is installed here ({known}): the suite installs and purges the package, "
                               f"so it runs only where none is; dpkg --purge {PACKAGE} first, if it may go")
        return run_all(os.path.abspath(args.source_dir))


def run_all(source):
    state_before = enabled_state()
    work = tempfile.mkdtemp(prefix="folia-package-")
    # apache2ctl, which the maintainer scripts and Apache's init script run,
    # makes Apache's run and lock folders.
    with stock.new_folder("/run/apache2"), stock.new_folder("/run/lock/apache2"):
        run_steps(source, work)
    check_restored(state_before)
    return findings.finish()


def run_steps(source, work):
    global policy_file
    try:
        policy_file = os.path.join(work, "policy-rc.d")
        with open(policy_file, "w") as f:
            f.write(POLICY)
        os.chmod(policy_file, 0o755)
        check_build_dependencies(source)
        deb, changes = build(source, os.path.join(work, "this"))
        later, _ = build(source, os.path.join(work, "later"), UPGRADE_VERSION)
        print(f"built {os.path.basename(deb)} and {os.path.basename(later)}")
        check_lintian(changes)
        result = dpkg("-i", deb)
        if result.returncode != 0:
            raise RuntimeError(f"dpkg -i failed: {result.stdout}{result.stderr}")
        check_files(deb)
        check_version(deb)
        check_nothing_enabled()
        check_conffiles([("reinstalling", deb)])
        check_units()
        with sample_folders() as docs:
            # The shipped settings confine the responders to /srv/lamina,
            # which sample_folders makes where it is missing.
            check_init_script()
            check_confinement(*docs)
            check_haproxy_beside_others(*docs)
            for setup in runs(docs):
                report(f"{setup[0]}: every server case passed",
                       [] if run_setup(*setup) == 0 else ["a server case failed (above)"])
            check_stock_server_name(docs[0])
            check_upgrade(later, docs[1])
            check_removal_where_denied(later)
            check_removal_and_purge(*docs)
    finally:
        if known_to_dpkg():
            result = dpkg("--purge", PACKAGE)
            report("purged again", [result.stderr.strip()] if result.returncode else [])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
