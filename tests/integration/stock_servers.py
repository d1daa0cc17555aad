"""Debian's own web servers with Debian's stock configuration, for the package
suite: the installed snippets are enabled with Debian's commands, as an
administrator would, and each server runs in the foreground on a free port
of 127.0.0.1 with its pid file and logs in a temporary folder.

Apache and nginx run from a copy of /etc/apache2 or /etc/nginx that differs
only in those lines (a2enmod and a2enconf honour APACHE_CONFDIR).
lighty-enable-mod knows only /etc/lighttpd, so lighttpd's modules are
enabled there and disabled again at the end; the server runs from a copy of
lighttpd.conf alone, which still includes /etc/lighttpd/conf-enabled/.

The FastCGI responders behind Apache and nginx are started on
/run/folia-cgi.socket either by the package's init script or as the
installed systemd units would start them. For the maintainer scripts, which
reload the servers through their init scripts, lighttpd and Apache also run
from /etc itself, started by those init scripts.
"""

import configparser
import contextlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import servers
from harness.processes import members_when, running_program, session_members, stat_fields

PROGRAM = servers.INSTALLED_PROGRAM
RESPONDER_SOCKET = "/run/folia-cgi.socket"
RESPONDER_PID_FILE = "/run/folia-cgi.pid"
FCGIWRAP_SOCKET = "/run/fcgiwrap.socket"
UNITS = "/lib/systemd/system"
LIGHTTPD = "/etc/lighttpd"
# The document root of Debian's stock Apache and nginx sites.
DOCROOT = "/var/www/html"

# The command an administrator runs without systemd for nginx's CGI snippet:
# fcgiwrap on the socket the snippet names, for the web server's group only,
# as www-data. (The responders behind Apache and nginx have the package's
# init script.)
FCGIWRAP_COMMAND = ["spawn-fcgi", "-s", FCGIWRAP_SOCKET, "-M", "0660", "-U", "www-data", "-G", "www-data",
                    "-u", "www-data", "-g", "www-data", "-P", "/run/fcgiwrap.pid",
                    "--", "/usr/sbin/fcgiwrap", "-c", "2", "-p", PROGRAM]


def run_quiet(command, env=None):
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({result.returncode}): {result.stdout}{result.stderr}")


def _replace(path, stock, new):
    """Replaces the stock line `stock` of path by `new`, writing a file of
    its own where path is a link (into sites-available, say)."""
    with open(path) as f:
        text = f.read()
    if stock not in text:
        raise RuntimeError(f"{path} is not Debian's stock file (no {stock.strip()!r}); "
                           "the package is checked under the stock configuration")
    text = text.replace(stock, new)
    os.remove(path)
    with open(path, "w") as f:
        f.write(text)


@contextlib.contextmanager
def _running(name, command, folder, port, logs, docroot, mode, env=None):
    process = servers._popen(command, folder, os.path.basename(command[0]) + ".out", env)
    try:
        failure = servers._wait_listening(port, [process])
        server = servers.Server(name, port, folder, docroot, PROGRAM, logs, mode, [process.pid])
        if failure:
            raise RuntimeError(f"{name} did not start: {failure}\n{server.log_text()}")
        yield server
    finally:
        servers._stop(process)


@contextlib.contextmanager
def _folder(name):
    folder = tempfile.mkdtemp(prefix=f"folia-stock-{name}-")
    os.chmod(folder, 0o755)
    try:
        yield folder
    finally:
        if os.environ.get("FOLIA_KEEP_SERVER_FOLDER"):
            print(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def apache(modules, confs, mode):
    """apache2 with `a2enmod modules` and `a2enconf confs` run on a copy of
    /etc/apache2 whose only other changes are the port, pid file, locks and
    logs. The documents are under the stock DocumentRoot, /var/www/html."""
    with _folder("apache") as folder:
        confdir = os.path.join(folder, "apache2")
        shutil.copytree("/etc/apache2", confdir, symlinks=True)
        # a2enmod and a2enconf also note in /var/lib/apache2 what the
        # administrator enabled: a copy of it takes the notes of the copy.
        state = os.path.join(folder, "state")
        shutil.copytree("/var/lib/apache2", state, symlinks=True)
        env = servers.tool_env(APACHE_CONFDIR=confdir, APACHE_STATE_DIRECTORY=state)
        run_quiet(["a2enmod", "-q", *modules], env)
        run_quiet(["a2enconf", "-q", *confs], env)
        port = servers.free_port()
        _replace(os.path.join(confdir, "ports.conf"), "Listen 80\n", f"Listen {servers.HOST}:{port}\n")
        _replace(os.path.join(confdir, "sites-enabled", "000-default.conf"), "<VirtualHost *:80>",
                 f"<VirtualHost *:{port}>")
        with open(os.path.join(confdir, "envvars"), "a") as f:
            for name in ("APACHE_RUN_DIR", "APACHE_LOCK_DIR", "APACHE_LOG_DIR"):
                os.makedirs(os.path.join(folder, name.lower()))
                f.write(f"export {name}={folder}/{name.lower()}\n")
            f.write(f"export APACHE_PID_FILE={folder}/apache_run_dir/apache2.pid\n")
        # apache2ctl makes the folder of mod_cgid's socket before it starts;
        # it would also daemonize: read envvars as it does, run in the foreground.
        os.makedirs(os.path.join(folder, "apache_run_dir", "socks"))
        dump = subprocess.run(["bash", "-c", f". '{confdir}/envvars' && env -0"], env=env,
                              check=True, capture_output=True).stdout
        run_env = dict(item.split("=", 1) for item in dump.decode().split("\0") if "=" in item)
        logs = [os.path.join(folder, "apache_log_dir", "error.log"), os.path.join(folder, "apache2.out")]
        with _running("apache2", ["apache2", "-d", confdir, "-DFOREGROUND"], folder, port, logs,
                      DOCROOT, mode, run_env) as server:
            yield server


def lighttpd_enabled():
    """The modules enabled in /etc/lighttpd/conf-enabled, by the name
    lighty-enable-mod gives them."""
    found = set()
    for name in os.listdir(os.path.join(LIGHTTPD, "conf-enabled")):
        match = re.fullmatch(r"\d+-([\w.-]+)\.conf", name)
        if match:
            found.add(match.group(1))
    return found


@contextlib.contextmanager
def lighttpd_modules(modules):
    """`lighty-enable-mod modules` on /etc/lighttpd; the ones that were not
    enabled before and still are at the end are disabled again."""
    before = lighttpd_enabled()
    enabled = []
    try:
        for module in modules:
            if module not in before:
                run_quiet(["lighty-enable-mod", module])
                enabled.append(module)
        yield
    finally:
        for module in reversed(enabled):
            if module in lighttpd_enabled():
                run_quiet(["lighty-disable-mod", module])


@contextlib.contextmanager
def lighttpd(modules, mode):
    """lighttpd with `lighty-enable-mod modules` run on /etc/lighttpd (and
    the modules that were not enabled before disabled again at the end),
    from a copy of lighttpd.conf with its own port on 127.0.0.1, pid file and
    error log, and without the include that adds an IPv6 listener on every
    address."""
    made_run_folder = False
    try:
        with lighttpd_modules(modules), _folder("lighttpd") as folder:
            # lighttpd opens its error log after it has become www-data.
            shutil.chown(folder, servers.RUN_USER, servers.RUN_USER)
            port = servers.free_port()
            conf = os.path.join(folder, "lighttpd.conf")
            with open(os.path.join(LIGHTTPD, "lighttpd.conf")) as f:
                text = f.read()
            for pattern, new in ((r'(?m)^server\.port\s*=.*$', f'server.port = {port}\nserver.bind = "{servers.HOST}"'),
                                 (r'(?m)^server\.pid-file\s*=.*$', f'server.pid-file = "{folder}/lighttpd.pid"'),
                                 (r'(?m)^server\.errorlog\s*=.*$', f'server.errorlog = "{folder}/error.log"'),
                                 (r'(?m)^include_shell "/usr/share/lighttpd/use-ipv6\.pl.*$', "")):
                text, count = re.subn(pattern, new, text)
                if count != 1:
                    raise RuntimeError(f"{LIGHTTPD}/lighttpd.conf is not Debian's stock file ({pattern})")
            with open(conf, "w") as f:
                f.write(text)
            # The stock init script makes the folder of the FastCGI sockets.
            if not os.path.isdir("/run/lighttpd"):
                run_quiet(["install", "-d", "-o", "www-data", "-g", "www-data", "-m", "0750", "/run/lighttpd"])
                made_run_folder = True
            logs = [os.path.join(folder, "error.log"), os.path.join(folder, "lighttpd.out")]
            with _running("lighttpd", ["lighttpd", "-D", "-f", conf], folder, port, logs, servers.INSTALLED_DOCROOT,
                          mode, servers.tool_env()) as server:
                yield server
    finally:
        if made_run_folder:
            shutil.rmtree("/run/lighttpd", ignore_errors=True)


@contextlib.contextmanager
def nginx(snippet, mode, server_name=servers.HOST):
    """nginx with `include snippets/<snippet>;` in the server block of
    Debian's default site, from a copy of /etc/nginx whose only other
    changes are the port on 127.0.0.1, the pid file and the logs, and
    server_name in place of the stock "_", which would become every link
    document's host name. The documents are under the site's root,
    /var/www/html."""
    with _folder("nginx") as folder:
        confdir = os.path.join(folder, "nginx")
        shutil.copytree("/etc/nginx", confdir, symlinks=True)
        port = servers.free_port()
        conf = os.path.join(confdir, "nginx.conf")
        _replace(conf, "/etc/nginx/", confdir + "/")
        _replace(conf, "pid /run/nginx.pid;", f"pid {folder}/nginx.pid;")
        _replace(conf, "/var/log/nginx/", folder + "/")
        site = os.path.join(confdir, "sites-enabled", "default")
        _replace(site, "\tlisten [::]:80 default_server;\n", "")
        _replace(site, "listen 80 default_server;", f"listen {servers.HOST}:{port} default_server;")
        # A snippet given by its full path is the installed file itself.
        include = snippet if snippet.startswith("/") else f"snippets/{snippet}"
        _replace(site, "server_name _;", f"server_name {server_name};\n\tinclude {include};")
        logs = [os.path.join(folder, "error.log"), os.path.join(folder, "nginx.out")]
        command = ["nginx", "-p", confdir, "-c", conf, "-e", os.path.join(folder, "error.log"), "-g", "daemon off;"]
        with _running("nginx", command, folder, port, logs, DOCROOT, mode, servers.tool_env()) as server:
            yield server


@contextlib.contextmanager
def haproxy():
    """HAProxy from Debian's /etc/haproxy/haproxy.cfg as it is (chrooted in
    /var/lib/haproxy, as the user haproxy) and the installed
    /etc/haproxy/folia-cgi.cfg, as the README's EXTRAOPTS reads them: copies
    whose only changes are the stats socket, in the run's folder, and the
    site's port on 127.0.0.1; in the foreground, logging to its standard
    output. The documents are under the file's docroot, /srv/lamina."""
    with _folder("haproxy") as folder:
        port = servers.free_port()
        conf = os.path.join(folder, "haproxy.cfg")
        shutil.copy("/etc/haproxy/haproxy.cfg", conf)
        _replace(conf, "stats socket /run/haproxy/admin.sock", f"stats socket {folder}/admin.sock")
        _replace(conf, "\tlog /dev/log\tlocal0\n", "\tlog stdout format raw local0\n")
        site = os.path.join(folder, "folia-cgi.cfg")
        shutil.copy("/etc/haproxy/folia-cgi.cfg", site)
        _replace(site, "\n    bind :80\n    bind [::]:80 v6only\n", f"\n    bind {servers.HOST}:{port}\n")
        logs = [os.path.join(folder, "haproxy.out")]
        command = ["haproxy", "-db", "-f", conf, "-f", site]
        with _running("haproxy", command, folder, port, logs, servers.INSTALLED_DOCROOT, "fastcgi",
                      servers.tool_env()) as server:
            yield server


def _wait_for(path):
    deadline = time.monotonic() + servers.START_SECONDS
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {path} within {servers.START_SECONDS} s")
        time.sleep(0.05)


def _end(pid):
    """Ends a daemon by its pid, with every process of its session (spawn-fcgi
    makes it a session leader; fcgiwrap's children outlive their parent
    otherwise), then waits until they and the installed program's processes
    have gone."""
    members = lambda: [int(member) for member in session_members(pid)]
    for each in [pid, *members()]:
        with contextlib.suppress(ProcessLookupError):
            os.kill(each, signal.SIGTERM)
    deadline = time.monotonic() + servers.STOP_SECONDS
    while time.monotonic() < deadline and (stat_fields(pid) is not None or members() or left_running()):
        with contextlib.suppress(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)
        time.sleep(0.05)
    for left in {*members(), *left_running()}:
        with contextlib.suppress(ProcessLookupError):
            os.kill(left, signal.SIGKILL)


def left_running():
    """The installed program's running processes, and those that run it
    (fcgiwrap -p, multiwatch), by pid."""
    return running_program(PROGRAM)


@contextlib.contextmanager
def daemon(command, socket_path, pid_file):
    """Runs an administrator's spawn-fcgi command, which forks its program
    into the background with the socket as standard input, and stops that
    program by its pid file at the end."""
    for path in (socket_path, pid_file):
        if os.path.exists(path):
            raise RuntimeError(f"{path} exists: something else serves there; stop it first")
    pid = None
    try:
        run_quiet(command, servers.tool_env())
        _wait_for(pid_file)
        with open(pid_file) as f:
            pid = int(f.read())
        yield pid
    finally:
        if pid:
            _end(pid)
        for path in (socket_path, pid_file):
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)


def fcgiwrap_by_spawn_fcgi():
    return daemon(FCGIWRAP_COMMAND, FCGIWRAP_SOCKET, "/run/fcgiwrap.pid")


def read_unit(name):
    """The installed unit as {section: {key: value}} (a key given twice
    keeps its last value, as systemd does for these keys)."""
    parser = configparser.ConfigParser(strict=False, interpolation=None, empty_lines_in_values=False)
    parser.optionxform = str
    parser.read(os.path.join(UNITS, name))
    return {section: dict(parser[section]) for section in parser.sections()}


def unit_environment(service):
    """The variables a service's Environment= line sets, over systemd's
    own PATH."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"}
    for assignment in shlex.split(service.get("Environment", "")):
        name, _, value = assignment.partition("=")
        env[name] = value
    return env


@contextlib.contextmanager
def responders_by_units(environment=None, socket_settings=None):
    """Starts the responders as systemd would from the installed units: the
    socket unit's listening socket with its owner, group and mode, handed as
    standard input to the service's ExecStart, run as its User and Group in
    its WorkingDirectory with its Environment, and `environment` over it (as
    a drop-in of `systemctl edit` sets); `socket_settings` over the socket
    unit's, as a drop-in of it sets them, Symlinks= among them. Stopped,
    the socket and its links are removed (RemoveOnStop=). (The sandboxing
    lines need systemd itself.)"""
    sock = {**read_unit("folia-cgi.socket")["Socket"], **(socket_settings or {})}
    service = read_unit("folia-cgi.service")["Service"]
    path = sock["ListenStream"]
    links = shlex.split(sock.get("Symlinks", ""))
    for made in [path, *links]:
        if os.path.lexists(made):
            raise RuntimeError(f"{made} exists: something else serves there; stop it first")
    if sock.get("RemoveOnStop") != "yes":
        raise RuntimeError("the socket unit leaves its socket behind when stopped (no RemoveOnStop=yes)")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    process = None
    try:
        listener.bind(path)
        for link in links:
            os.symlink(path, link)
        shutil.chown(path, sock.get("SocketUser", "root"), sock.get("SocketGroup", "root"))
        os.chmod(path, int(sock.get("SocketMode", "0666"), 8))
        listener.listen(socket.SOMAXCONN)
        with open(os.devnull, "wb") as sink:
            process = subprocess.Popen(shlex.split(service["ExecStart"]), stdin=listener.fileno(), stdout=sink,
                                       stderr=sink, cwd=service.get("WorkingDirectory", "/"),
                                       env={**unit_environment(service), **(environment or {})},
                                       user=service["User"], group=service["Group"], extra_groups=[],
                                       start_new_session=True)
        yield process.pid
    finally:
        listener.close()
        if process:
            _end(process.pid)
        for made in [path, *links]:
            if os.path.islink(made) or os.path.exists(made):
                os.remove(made)


def responder_count():
    """How many responders multiwatch starts, by the service's ExecStart
    (the README's command starts as many)."""
    command = shlex.split(read_unit("folia-cgi.service")["Service"]["ExecStart"])
    return int(command[command.index("-f") + 1])


def responders_of(pid, count):
    """The program's processes under the process `pid` (multiwatch), once
    `count` of them run or the time is up."""
    return [int(child) for child in members_when([os.getsid(pid)], "folia.cgi", count, servers.START_SECONDS)]


# The package's init script, which keeps multiwatch's pid in RESPONDER_PID_FILE.
INIT_SCRIPT = "/etc/init.d/folia-cgi"


def service(name, action, check=True):
    """`service name action`, as an administrator runs it; its output."""
    result = subprocess.run(["service", name, action], env=servers.tool_env(), capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"service {name} {action} failed ({result.returncode}): {result.stdout}{result.stderr}")
    return result


# Where the init script's settings are, which an administrator edits.
INIT_SETTINGS = "/etc/default/folia-cgi"


@contextlib.contextmanager
def responders_by_init_script(document_root=None, settings=None):
    """The responders as the package's init script starts them, stopped by it
    at the end; yields multiwatch's pid. With `document_root`,
    /etc/default/folia-cgi names that folder for the run, as an
    administrator whose documents lie there sets it; `settings` are more
    lines of that file, {name: value}, for the run."""
    if os.path.exists(RESPONDER_SOCKET):
        raise RuntimeError(f"{RESPONDER_SOCKET} exists: something else serves there; stop it first")
    lines = {**({"FOLIA_DOCUMENT_ROOT": document_root} if document_root else {}), **(settings or {})}
    with init_settings(lines) if lines else contextlib.nullcontext(), _init_script_responders() as multiwatch:
        yield multiwatch


def init_settings(lines):
    """/etc/default/folia-cgi with the settings {name: value} added at its
    end, where they win over the file's own; put back at the end."""
    return edited(INIT_SETTINGS, (r"\Z", "".join(f"\n{name}={value}" for name, value in lines.items()) + "\n"))


@contextlib.contextmanager
def _init_script_responders():
    try:
        service("folia-cgi", "start")
        _wait_for(RESPONDER_PID_FILE)
        with open(RESPONDER_PID_FILE) as f:
            yield int(f.read())
    finally:
        service("folia-cgi", "stop", check=False)


@contextlib.contextmanager
def edited(path, *replacements):
    """path with each (pattern, new) replaced once, put back byte for byte
    (and with its mode) at the end."""
    with open(path, "rb") as f:
        original = f.read()
    mode = os.stat(path).st_mode
    text = original.decode()
    for pattern, new in replacements:
        text, count = re.subn(pattern, new, text, count=1)
        if count != 1:
            raise RuntimeError(f"{path} is not Debian's stock file (no {pattern!r})")
    try:
        with open(path, "w") as f:
            f.write(text)
        yield
    finally:
        with open(path, "wb") as f:
            f.write(original)
        os.chmod(path, mode)


@contextlib.contextmanager
def new_folder(path):
    """path made where it is missing, and removed again then."""
    existed = os.path.isdir(path)
    try:
        yield
    finally:
        if not existed:
            shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def system_lighttpd(mode):
    """lighttpd from /etc/lighttpd itself, started and stopped by its init
    script as the package's maintainer scripts reload it: for the run, its
    lighttpd.conf listens on a free port of 127.0.0.1 alone and logs into a
    folder of the suite's; the modules enabled are the caller's."""
    port = servers.free_port()
    with _folder("system-lighttpd") as folder, new_folder("/run/lighttpd"):
        shutil.chown(folder, servers.RUN_USER, servers.RUN_USER)
        log = os.path.join(folder, "error.log")
        with edited(os.path.join(LIGHTTPD, "lighttpd.conf"),
                    (r'(?m)^server\.port\s*=.*$', f'server.port = {port}\nserver.bind = "{servers.HOST}"'),
                    (r'(?m)^server\.errorlog\s*=.*$', f'server.errorlog = "{log}"'),
                    (r'(?m)^include_shell "/usr/share/lighttpd/use-ipv6\.pl.*$', "")):
            try:
                service("lighttpd", "start")
                failure = servers._wait_listening(port, [])
                server = servers.Server("lighttpd", port, folder, servers.INSTALLED_DOCROOT, PROGRAM, [log], mode)
                if failure:
                    raise RuntimeError(f"lighttpd did not start: {failure}\n{server.log_text()}")
                yield server
            finally:
                service("lighttpd", "stop", check=False)


@contextlib.contextmanager
def system_apache(mode):
    """apache2 from /etc/apache2 itself, started and stopped by its init
    script, for the run on a free port of 127.0.0.1 alone with its logs in a
    folder of the suite's."""
    port = servers.free_port()
    with _folder("system-apache") as folder, new_folder("/run/apache2"), new_folder("/run/lock/apache2"):
        log = os.path.join(folder, "error.log")
        with edited("/etc/apache2/ports.conf", (r"(?m)^Listen 80$", f"Listen {servers.HOST}:{port}")), \
                edited("/etc/apache2/sites-available/000-default.conf",
                       (r"<VirtualHost \*:80>", f"<VirtualHost *:{port}>")), \
                edited("/etc/apache2/envvars", (r"(?m)^export APACHE_LOG_DIR=.*$", f"export APACHE_LOG_DIR={folder}")):
            try:
                service("apache2", "start")
                failure = servers._wait_listening(port, [])
                server = servers.Server("apache2", port, folder, DOCROOT, PROGRAM, [log], mode)
                if failure:
                    raise RuntimeError(f"apache2 did not start: {failure}\n{server.log_text()}")
                yield server
            finally:
                service("apache2", "stop", check=False)


def running(pid_file):
    """The pid in pid_file where that process runs, else None."""
    with contextlib.suppress(OSError, ValueError):
        with open(pid_file) as f:
            pid = int(f.read())
        if stat_fields(str(pid)) and stat_fields(str(pid)).state != "Z":
            return pid
    return None


def deleted_programs():
    """The processes whose executable is the installed folia.cgi, deleted:
    they still run a binary an upgrade or removal replaced."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                target = os.readlink(f"/proc/{entry}/exe")
                if target == f"{servers.INSTALLED_PROGRAM} (deleted)":
                    found.append(f"{entry}: {target}")
    return found
