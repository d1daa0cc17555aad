"""Starts a real web server in front of folia.cgi, for tests and scripts/serve.

Each server runs in the foreground with its own configuration, pid file and
logs in a fresh temporary folder, on a free port of 127.0.0.1, and is stopped
when the block ends:

    from harness import servers
    with servers.start("lighttpd", docroot, "build/folia.cgi") as server:
        reply = server.get("/cgi-bin/folia.cgi/docs/guide;size")
        reply.status, reply.reason, reply.headers, reply.body

The program is copied into the folder's cgi-bin, so the build tree need not be
readable by the server's user. The configuration is made from the snippet in
deploy/<server>/ with its installed paths replaced, so the tests also check
the snippet an administrator includes. As root, the servers that drop their
privileges run as www-data: the document folder must be readable by all.

With mode="fastcgi" the program runs as a FastCGI responder from the FastCGI
snippet, started by lighttpd itself or, for Apache and nginx, by spawn-fcgi
and multiwatch as the README says; responders(server, n) finds those
processes.

missing(name, mode) names what a server needs and this machine lacks
(commands and the Debian packages that bring them), for a clear skip.
"""

import argparse
import contextlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

from .lacking import unavailable
from .processes import group_alive, members_when, resting_descriptors

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(ROOT, "deploy")
SCRIPT_NAME = "/cgi-bin/folia.cgi"
HOST = "127.0.0.1"
RUN_USER = "www-data"

# Paths as the snippets in deploy/ name them on an installed system.
INSTALLED_PROGRAM = "/usr/lib/cgi-bin/folia.cgi"
INSTALLED_DOCROOT = "/srv/lamina"
INSTALLED_FCGI_SOCKET = "unix:/run/fcgiwrap.socket"
# Where the FastCGI snippets have the responders' socket.
INSTALLED_RESPONDER_SOCKETS = {"lighttpd": "/run/lighttpd/folia-cgi.socket", "nginx": "/run/folia-cgi.socket",
                               "apache": "/run/folia-cgi.socket", "caddy": "/run/folia-cgi.socket",
                               "h2o": "/run/folia-cgi.socket", "haproxy": "/folia-cgi.socket"}
# The text around the socket's path in the snippets that name it in a
# comment as well, so that only the setting is replaced.
RESPONDER_SOCKET_SETTINGS = {"caddy": "reverse_proxy @folia_cgi unix/{}", "h2o": "port: {}",
                             "haproxy": "server responders {}"}
# Where H2O's snippet has the empty file its extension handler needs.
INSTALLED_H2O_PLACEHOLDER = "/usr/share/folia-cgi/h2o"
# The modes the program runs in under each server: as a CGI program, and as
# a FastCGI responder started by the server (lighttpd) or by spawn-fcgi and
# multiwatch (the others). Caddy, HAProxy and H2O run no CGI programs.
MODES = {"lighttpd": ("cgi", "fastcgi"), "apache": ("cgi", "fastcgi"), "nginx": ("cgi", "fastcgi"),
         "caddy": ("fastcgi",), "haproxy": ("fastcgi",), "h2o": ("fastcgi",)}
SERVICE = os.path.join(DEPLOY, "systemd", "folia-cgi.service")


def shipped_responders(name):
    """How many responders the shipped FastCGI setup under server `name`
    runs, and where that count is written: lighttpd's snippet's max-procs;
    for Apache and nginx the systemd service's multiwatch."""
    if name == "lighttpd":
        path, pattern, origin = (os.path.join(DEPLOY, "lighttpd", "folia-cgi-fastcgi.conf"), r'"max-procs" => (\d+)',
                                 "the shipped snippet's max-procs")
    else:
        path, pattern, origin = SERVICE, r"multiwatch -f (\d+)", "the shipped systemd service's"
    with open(path) as f:
        found = re.search(pattern, f.read())
    if not found:
        raise RuntimeError(f"{path} names no responder count")
    return int(found.group(1)), origin


# How many responders spawn-fcgi and multiwatch start on the socket in the
# suites, and how many run in each FastCGI setup of theirs (lighttpd runs its
# shipped snippet as it is).
SPAWNED_RESPONDERS = 2
RESPONDERS = {"lighttpd": shipped_responders("lighttpd")[0], "apache": SPAWNED_RESPONDERS,
              "nginx": SPAWNED_RESPONDERS, "caddy": SPAWNED_RESPONDERS, "haproxy": SPAWNED_RESPONDERS,
              "h2o": SPAWNED_RESPONDERS}
# How many fcgiwrap processes run the program behind nginx in CGI mode: two
# in the suites; Debian's fcgiwrap service runs one.
FCGIWRAP_PROCESSES = 2
SERVICE_FCGIWRAP_PROCESSES = 1
# nginx's worker processes: one in the suites; Debian's nginx.conf starts
# one per core, which the benchmark's four stand for.
WORKERS = 1
MANY_WORKERS = 4

START_SECONDS = 20
STOP_SECONDS = 10
REQUEST_SECONDS = 20

NEEDS = {
    ("lighttpd", "cgi"): {"lighttpd": "lighttpd"},
    ("lighttpd", "fastcgi"): {"lighttpd": "lighttpd"},
    ("apache", "cgi"): {"apache2": "apache2"},
    ("apache", "fastcgi"): {"apache2": "apache2", "spawn-fcgi": "spawn-fcgi", "multiwatch": "multiwatch"},
    ("nginx", "cgi"): {"nginx": "nginx", "fcgiwrap": "fcgiwrap", "spawn-fcgi": "spawn-fcgi"},
    ("nginx", "fastcgi"): {"nginx": "nginx", "spawn-fcgi": "spawn-fcgi", "multiwatch": "multiwatch"},
    ("caddy", "fastcgi"): {"caddy": "caddy", "spawn-fcgi": "spawn-fcgi", "multiwatch": "multiwatch"},
    ("haproxy", "fastcgi"): {"haproxy": "haproxy", "spawn-fcgi": "spawn-fcgi", "multiwatch": "multiwatch"},
    ("h2o", "fastcgi"): {"h2o": "h2o", "spawn-fcgi": "spawn-fcgi", "multiwatch": "multiwatch"},
}
SBIN = ("/usr/sbin", "/sbin", "/usr/local/sbin")


def suite_arguments(description):
    """The command line of a suite run behind one server: --server, --mode
    and --program; the suite adds its own."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--server", required=True, choices=sorted(SETUPS))
    parser.add_argument("--mode", choices=("cgi", "fastcgi"), default="cgi",
                        help="the program as a CGI program or as a FastCGI responder (default cgi)")
    parser.add_argument("--program", required=True)
    return parser


def unavailable_status(name, mode):
    """A suite's exit status when this machine lacks what server `name`
    needs in `mode` (a skip, or a failure under CI=true); None when it has
    all of it."""
    lacking = missing(name, mode)
    if not lacking:
        return None
    return unavailable(f"{name} in {mode} mode needs what is not installed (no {', '.join(lacking)})",
                       lacking.values())


def tool_env(**extra):
    """The environment the servers and their tools run in: this one with the
    sbin folders, where Debian puts them, on PATH, and `extra`."""
    return dict(os.environ, PATH=os.environ.get("PATH", "") + os.pathsep + os.pathsep.join(SBIN), **extra)


def which(command):
    return shutil.which(command, path=tool_env()["PATH"])


def missing(name, mode="cgi"):
    """The commands that server `name` needs in `mode` and that are not
    installed, as a mapping of command to Debian package."""
    return {command: package for command, package in NEEDS[(name, mode)].items() if not which(command)}


@dataclass
class Reply:
    status: int
    reason: str
    headers: dict
    body: bytes


@dataclass
class Server:
    name: str
    port: int
    folder: str
    docroot: str
    program: str  # the program's path as the server runs it
    logs: list = field(default_factory=list)
    mode: str = "cgi"
    # The sessions of the processes started for it: the server's own, and
    # the responders' where something other than the server starts them.
    sessions: list = field(default_factory=list)

    @property
    def base_url(self):
        return f"http://{HOST}:{self.port}"

    def get(self, target, headers=None):
        """One GET of target (sent as given: no quoting) on a new connection."""
        connection = http.client.HTTPConnection(HOST, self.port, timeout=REQUEST_SECONDS)
        try:
            connection.putrequest("GET", target, skip_host=bool(headers and "Host" in headers),
                                  skip_accept_encoding=True)
            for key, value in (headers or {}).items():
                connection.putheader(key, value)
            connection.endheaders()
            response = connection.getresponse()
            body = response.read()
            return Reply(response.status, response.reason,
                         {k.lower(): v for k, v in response.getheaders()}, body)
        finally:
            connection.close()

    def log_text(self):
        parts = []
        for path in self.logs:
            with contextlib.suppress(OSError), open(path, errors="replace") as f:
                parts.append(f"--- {os.path.basename(path)}\n{f.read()[-4000:]}")
        return "\n".join(parts)


def is_root():
    return os.geteuid() == 0


def free_port(host=HOST):
    """A TCP port that nothing listens on at `host` now; suites run side by
    side each take their own."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def copy_program(folder, program):
    """Copies program to folder/cgi-bin/folia.cgi, open to the server's
    user (the build tree need not be); gives the copy's path."""
    cgi_bin = os.path.join(folder, "cgi-bin")
    os.mkdir(cgi_bin)
    os.chmod(cgi_bin, 0o755)
    copy = os.path.join(cgi_bin, "folia.cgi")
    shutil.copy(program, copy)
    os.chmod(copy, 0o755)
    return copy


def _check_readable_by_all(path):
    """As root the servers read the documents as another user: say so plainly
    instead of letting every request fail with a permission error."""
    path = os.path.abspath(path)
    probe = path
    while True:
        mode = os.stat(probe).st_mode
        need = 0o005 if probe == path else 0o001
        if mode & need != need:
            raise RuntimeError(f"{probe} is not open to other users (mode {mode & 0o777:o}); "
                               f"the server's user {RUN_USER} cannot reach {path}")
        parent = os.path.dirname(probe)
        if parent == probe:
            return
        probe = parent


def _snippet(folder, docroot, text, extra=None):
    """The server's lines for folia.cgi, with the installed paths replaced by
    the test's: the program in folder/cgi-bin, the documents in docroot."""
    replacements = {os.path.dirname(INSTALLED_PROGRAM): os.path.join(folder, "cgi-bin"),
                    INSTALLED_DOCROOT: docroot, **(extra or {})}
    for old, new in replacements.items():
        text = text.replace(old, new)
    return text


# The FastCGI snippets of the servers that have no CGI setup, in deploy/.
FASTCGI_ONLY_SNIPPETS = {"caddy": "folia-cgi.caddy", "haproxy": "folia-cgi.cfg", "h2o": "folia-cgi.conf"}


def deploy_snippet(name, mode="cgi"):
    """The snippet an administrator includes, from deploy/."""
    file_name = "folia-cgi.conf" if mode == "cgi" else "folia-cgi-fastcgi.conf"
    file_name = FASTCGI_ONLY_SNIPPETS.get(name, file_name)
    with open(os.path.join(DEPLOY, name, file_name)) as f:
        return f.read()


def nginx_responders():
    """The http-level lines the nginx FastCGI snippet passes its requests
    to, from deploy/ (installed in /etc/nginx/conf.d/)."""
    with open(os.path.join(DEPLOY, "nginx", "folia-cgi-responders.conf")) as f:
        return f.read()


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _wait_listening(port, processes):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        for process in processes:
            if process.poll() is not None:
                return f"{process.args[0]} exited with status {process.returncode}"
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            if s.connect_ex((HOST, port)) == 0:
                return None
        time.sleep(0.05)
    return f"nothing listened on {HOST}:{port} within {START_SECONDS} s"


def _stop(process):
    """Stops a server and everything in its process group: fcgiwrap's
    preforked workers outlive their parent otherwise, and so may a CGI
    program still running."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            break
        deadline = time.monotonic() + STOP_SECONDS
        while time.monotonic() < deadline and group_alive(process.pid):
            time.sleep(0.05)
    if process.poll() is None:
        process.wait()


def _popen(command, folder, log_name, env=None):
    log = open(os.path.join(folder, log_name), "wb")
    try:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                cwd=folder, env=env, start_new_session=True)
    finally:
        log.close()


def _lighttpd(folder, docroot, port, snippet, mode, responders, workers):
    # lighttpd forms PATH_TRANSLATED from the request's base folder, which is
    # the document root only without an alias: as a CGI program, the program
    # is reached through a link inside the document root, as the snippet says.
    # As a responder lighttpd starts it from where bin-path names it.
    conf = os.path.join(folder, "lighttpd.conf")
    if is_root():
        # lighttpd opens its logs after it has become RUN_USER.
        shutil.chown(folder, RUN_USER, RUN_USER)
    user = f'server.username = "{RUN_USER}"\nserver.groupname = "{RUN_USER}"\n' if is_root() else ""
    if mode == "fastcgi" and responders:
        snippet, found = re.subn(r'"max-procs" => \d+', f'"max-procs" => {responders}', snippet)
        if found != 1:
            raise RuntimeError("the lighttpd snippet has no max-procs to set")
    _write(conf, f"""server.bind = "{HOST}"
server.port = {port}
server.document-root = "{docroot}"
server.pid-file = "{folder}/lighttpd.pid"
server.errorlog = "{folder}/error.log"
server.upload-dirs = ("{folder}")
{user}# Debian's lighttpd.conf loads mod_alias too: the snippet must work beside it.
server.modules += ("mod_alias", "mod_accesslog")
accesslog.filename = "{folder}/access.log"
{_snippet(folder, docroot, snippet, _responder_socket(folder, "lighttpd"))}""")
    link = os.path.join(docroot, "cgi-bin", "folia.cgi") if mode == "cgi" else None
    return [["lighttpd", "-D", "-f", conf]], ["error.log", "lighttpd.out"], link


def _owner():
    """spawn-fcgi's options that give the socket, and the processes, to the
    server's user when run as root."""
    return ["-U", RUN_USER, "-G", RUN_USER, "-u", RUN_USER, "-g", RUN_USER] if is_root() else []


def _spawned_responders(folder, docroot, responders):
    """The README's command for the responders behind Apache and nginx:
    spawn-fcgi makes the socket (for the server's user only) and hands it to
    multiwatch, which starts the responders, confined to the document root,
    and restarts one that ends. Both stay in the foreground."""
    program = os.path.join(folder, "cgi-bin", "folia.cgi")
    return ["spawn-fcgi", "-s", os.path.join(folder, "folia-cgi.socket"), "-M", "0660", *_owner(),
            "-d", os.path.dirname(program), "-n", "--", which("env"), f"FOLIA_DOCUMENT_ROOT={docroot}",
            which("multiwatch"), "-f", str(responders or SPAWNED_RESPONDERS), "--", program]


def _apache(folder, docroot, port, snippet, mode, responders, workers):
    conf = os.path.join(folder, "apache2.conf")
    modules = "/usr/lib/apache2/modules"
    cgid = (f'LoadModule cgid_module {modules}/mod_cgid.so\nScriptSock "{folder}/run/cgid.sock"\n'
            f"LoadModule setenvif_module {modules}/mod_setenvif.so")
    if mode == "fastcgi":
        modes = (f"LoadModule proxy_module {modules}/mod_proxy.so\n"
                 f"LoadModule proxy_fcgi_module {modules}/mod_proxy_fcgi.so")
        # Lines with both configurations run CGI programs too.
        if deploy_snippet("apache", "cgi") in snippet:
            modes += "\n" + cgid
    else:
        modes = cgid

    user = f"User {RUN_USER}\nGroup {RUN_USER}\n" if is_root() else ""
    os.makedirs(os.path.join(folder, "run"))
    _write(conf, f"""ServerRoot "{folder}"
DefaultRuntimeDir "{folder}/run"
PidFile "{folder}/apache2.pid"
Mutex file:{folder}/run default
Listen {HOST}:{port}
ServerName {HOST}
{user}LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule alias_module {modules}/mod_alias.so
{modes}
ErrorLog "{folder}/error.log"
LogFormat "%h \\"%r\\" %>s %b" brief
CustomLog "{folder}/access.log" brief
DocumentRoot "{docroot}"
{_snippet(folder, docroot, snippet, _responder_socket(folder, "apache"))}""")
    server = ["apache2", "-f", conf, "-DFOREGROUND"]
    if mode == "fastcgi":
        return [_spawned_responders(folder, docroot, responders), server], ["error.log", "spawn-fcgi.out", "apache2.out"], None
    return [server], ["error.log", "apache2.out"], None


def _responder_socket(folder, name):
    """The replacement of the snippet's responder socket by one in folder."""
    setting = RESPONDER_SOCKET_SETTINGS.get(name, "{}")
    return {setting.format(INSTALLED_RESPONDER_SOCKETS[name]): setting.format(os.path.join(folder, "folia-cgi.socket"))}


def nginx_command(folder, http, workers=WORKERS, log_format=None):
    """Writes folder/nginx.conf for nginx in the foreground with its pid
    file, logs, temporary files and a copy of Debian's fastcgi_params in
    folder, as RUN_USER when run as root, and `http` (lines of the http { }
    block) for the site; gives the command that runs it. The access log is
    nginx's own format unless `log_format` gives one."""
    conf = os.path.join(folder, "nginx.conf")
    shutil.copy("/etc/nginx/fastcgi_params", folder)
    user = f"user {RUN_USER};\n" if is_root() else ""
    temp = os.path.join(folder, "temp")
    os.makedirs(temp)
    access_log = f"access_log {folder}/access.log;"
    if log_format:
        access_log = f'log_format folia "{log_format}";\n    access_log {folder}/access.log folia;'
    _write(conf, f"""daemon off;
master_process on;
worker_processes {workers};
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
{user}events {{ worker_connections 1024; }}
http {{
    {access_log}
    client_body_temp_path {temp}/body;
    fastcgi_temp_path {temp}/fastcgi;
    proxy_temp_path {temp}/proxy;
    scgi_temp_path {temp}/scgi;
    uwsgi_temp_path {temp}/uwsgi;
{http}
}}
""")
    return ["nginx", "-p", folder, "-e", f"{folder}/error.log", "-c", conf]


def _nginx(folder, docroot, port, snippet, mode, responders, workers):
    location = _snippet(folder, docroot, snippet,
                        {INSTALLED_FCGI_SOCKET: "unix:" + os.path.join(folder, "fcgiwrap.socket"),
                         **_responder_socket(folder, "nginx")})
    responders_block = ""
    if mode == "fastcgi":
        responders_block = _snippet(folder, docroot, nginx_responders(), _responder_socket(folder, "nginx"))
    server = nginx_command(folder, f"""{responders_block}
    server {{
        listen {HOST}:{port};
        server_name {HOST};
        root {docroot};
{location}
    }}""", workers)
    if mode == "fastcgi":
        return [_spawned_responders(folder, docroot, responders), server], ["error.log", "spawn-fcgi.out", "nginx.out"], None
    # nginx has no CGI: fcgiwrap, started first, runs the program per request.
    # Started as the README says: by spawn-fcgi on a unix socket in the
    # folder, for the server's user only, as that user when run as root, and
    # restricted to the one program; never as root on a TCP port, where any
    # local user could have it run any program.
    program = os.path.join(folder, "cgi-bin", "folia.cgi")
    fcgiwrap = ["spawn-fcgi", "-s", os.path.join(folder, "fcgiwrap.socket"), "-M", "0660", *_owner(), "-n", "--",
                which("fcgiwrap"), "-c", str(responders or FCGIWRAP_PROCESSES), "-p", program]
    return [fcgiwrap, server], ["error.log", "spawn-fcgi.out", "nginx.out"], None


def _caddy(folder, docroot, port, snippet, mode, responders, workers):
    # Caddy keeps its state (an autosaved copy of the configuration, its
    # certificate storage) under HOME and XDG_*: all in folder. No admin
    # endpoint, which would take the same TCP port in every suite.
    conf = os.path.join(folder, "Caddyfile")
    _write(conf, f"""{{
	admin off
}}
http://:{port} {{
	bind {HOST}
	log {{
		output file {folder}/access.log
	}}
	root * {docroot}
{_snippet(folder, docroot, snippet, _responder_socket(folder, "caddy"))}
	file_server
}}
""")
    server = ["env", f"HOME={folder}", f"XDG_DATA_HOME={folder}/data", f"XDG_CONFIG_HOME={folder}/config",
              "caddy", "run", "--config", conf, "--adapter", "caddyfile"]
    return [_spawned_responders(folder, docroot, responders), server], ["spawn-fcgi.out", "env.out", "access.log"], None


def haproxy_config(folder, site):
    """HAProxy's configuration around `site` (its sections for the
    program): Debian's global section without its chroot, daemon and stats
    socket (HAProxy stays in the foreground, logs to its standard output and
    has its stats socket in folder), its defaults section as it is."""
    user = f"    user {RUN_USER}\n    group {RUN_USER}\n" if is_root() else ""
    return f"""global
    log stdout format raw local0
    stats socket {folder}/haproxy-stats.socket mode 600 level admin
{user}
defaults
    log global
    mode http
    option httplog
    option dontlognull
    timeout connect 5000
    timeout client 50000
    timeout server 50000

{site}"""


def _haproxy(folder, docroot, port, snippet, mode, responders, workers):
    # The snippet's site listens on the suite's port only.
    conf = os.path.join(folder, "haproxy.cfg")
    site, found = re.subn(r"\n    bind :80\n    bind \[::\]:80 v6only\n", f"\n    bind {HOST}:{port}\n",
                          _snippet(folder, docroot, snippet, _responder_socket(folder, "haproxy")))
    if found != 1:
        raise RuntimeError("the HAProxy snippet has no bind lines to set")
    _write(conf, haproxy_config(folder, site))
    # HAProxy logs to no file: its standard output is the access log.
    os.symlink("haproxy.out", os.path.join(folder, "access.log"))
    return [_spawned_responders(folder, docroot, responders), ["haproxy", "-db", "-f", conf]], \
        ["spawn-fcgi.out", "haproxy.out"], None


def _h2o(folder, docroot, port, snippet, mode, responders, workers):
    # The snippet is the settings of /cgi-bin, read with H2O's !file as
    # h2o.conf includes it; the placeholder its extension handler needs is
    # an empty file in folder.
    placeholder = os.path.join(folder, "h2o")
    os.mkdir(placeholder)
    _write(os.path.join(placeholder, "folia.cgi"), "")
    settings = os.path.join(folder, "folia-cgi.conf")
    _write(settings, _snippet(folder, docroot, snippet,
                              {**_responder_socket(folder, "h2o"), INSTALLED_H2O_PLACEHOLDER: placeholder}))
    conf = os.path.join(folder, "h2o.conf")
    user = f"user: {RUN_USER}\n" if is_root() else ""
    if is_root():
        # H2O writes its pid file and logs after it has become RUN_USER.
        shutil.chown(folder, RUN_USER, RUN_USER)
    _write(conf, f"""{user}pid-file: {folder}/h2o.pid
error-log: {folder}/error.log
access-log: {folder}/access.log
listen:
  host: {HOST}
  port: {port}
hosts:
  "{HOST}:{port}":
    paths:
      /cgi-bin: !file {settings}
      /:
        file.dir: {docroot}
""")
    return [_spawned_responders(folder, docroot, responders), ["h2o", "-c", conf]], \
        ["error.log", "spawn-fcgi.out", "h2o.out"], None


SETUPS = {"lighttpd": _lighttpd, "apache": _apache, "nginx": _nginx, "caddy": _caddy, "haproxy": _haproxy,
          "h2o": _h2o}


@contextlib.contextmanager
def start(name, docroot, program, port=None, attempts=3, snippet=None, mode="cgi", responders=None,
          workers=WORKERS):
    """Runs server `name` ("lighttpd", "apache" or "nginx") in front of
    program for the documents under docroot, the program in `mode` ("cgi", or
    "fastcgi" where MODES has it); yields a Server. Without a port it takes a
    free one, and tries another if that is taken meanwhile. The lines for
    folia.cgi are the mode's snippet in deploy/ unless `snippet` gives others
    (with the same installed paths). `responders` is how many FastCGI
    responders serve the program's socket (lighttpd's max-procs, multiwatch's
    count; for nginx in CGI mode, fcgiwrap's processes), RESPONDERS[name] (and
    FCGIWRAP_PROCESSES) without it; `workers` is nginx's worker processes."""
    docroot = os.path.abspath(docroot)
    if mode not in MODES[name]:
        raise RuntimeError(f"{name} has no {mode} setup")
    if missing(name, mode):
        raise RuntimeError(f"{name} needs: {', '.join(missing(name, mode))}")
    if is_root():
        _check_readable_by_all(docroot)
    if port:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((HOST, port))
            except OSError as e:
                raise RuntimeError(f"cannot listen on {HOST}:{port}: {e.strerror}") from None
    env = tool_env()
    failure = None
    for _ in range(1 if port else attempts):
        folder = tempfile.mkdtemp(prefix=f"folia-{name}-")
        os.chmod(folder, 0o755)
        copy = copy_program(folder, program)
        listen = port or free_port()
        commands, log_names, link = SETUPS[name](folder, docroot, listen, snippet or deploy_snippet(name, mode),
                                                 mode, responders, workers)
        if snippet is not None and deploy_snippet(name, mode) not in snippet:
            link = None  # other lines reach the program their own way
        server = Server(name, listen, folder, docroot, link or copy,
                        [os.path.join(folder, n) for n in log_names], mode)
        processes = []
        made_link = made_link_folder = False
        try:
            if link:
                if os.path.lexists(link) and not os.path.islink(link):
                    raise RuntimeError(f"{link} exists and is not a link; {name} reaches the program there")
                if not os.path.isdir(os.path.dirname(link)):
                    os.mkdir(os.path.dirname(link))
                    os.chmod(os.path.dirname(link), 0o755)
                    made_link_folder = True
                with contextlib.suppress(FileNotFoundError):
                    os.remove(link)
                os.symlink(copy, link)
                made_link = True
            for command in commands:
                processes.append(_popen(command, folder, os.path.basename(command[0]) + ".out", env))
            failure = _wait_listening(listen, processes)
            server.sessions = [process.pid for process in processes]
            if failure is None:
                yield server
                return
            failure += "\n" + server.log_text()
        finally:
            for process in reversed(processes):
                _stop(process)
            if made_link:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(link)
            if made_link_folder:
                with contextlib.suppress(OSError):
                    os.rmdir(os.path.dirname(link))
            if os.environ.get("FOLIA_KEEP_SERVER_FOLDER"):
                print(f"kept {folder}")
            else:
                shutil.rmtree(folder, ignore_errors=True)
    raise RuntimeError(f"{name} did not start: {failure}")


def haproxy_stats(server):
    """HAProxy's counters from its stats socket: a mapping of (proxy,
    server) to that row's fields, as text."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(REQUEST_SECONDS)
        s.connect(os.path.join(server.folder, "haproxy-stats.socket"))
        s.sendall(b"show stat\n")
        text = b""
        while chunk := s.recv(65536):
            text += chunk
    lines = text.decode().splitlines()
    names = lines[0].lstrip("# ").split(",")
    rows = (dict(zip(names, line.split(","))) for line in lines[1:] if line)
    return {(row["pxname"], row["svname"]): row for row in rows}


def responders(server, count, seconds=START_SECONDS):
    """The program's responder processes of the server's sessions, by pid,
    each with its descriptors but for the connections the server keeps,
    once `count` of them run (or the time is up)."""
    pids = members_when(server.sessions, "folia.cgi", count, seconds)
    return {pid: resting_descriptors(pid, STOP_SECONDS) for pid in pids}
