#!/usr/bin/env python3
"""The try-out (scripts/serve) on an existing document folder, under each
server in each mode: the folder is served as it is and is exactly the same
afterwards, a planted cgi-bin/folia.cgi and a planted file included; where
the server could only run the program from inside the folder (lighttpd as a
CGI program), the try-out refuses, and the folder is the same too. Then the
ways its starter can go: a SIGHUP (a closed terminal), and the starter's
death without a signal (su's shell, an ssh session): the try-out ends, and
its server with it.

    run_tryout.py --program build/folia.cgi
"""

import argparse
import http.client
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

from harness import samples, servers
from harness.lacking import unavailable
from harness.scenario import Findings
from harness.texts import error

SERVE = os.path.join(servers.ROOT, "scripts", "serve")
READY = b"Ctrl-C stops the server."
PLANTED_PROGRAM = b"#!/bin/sh\necho planted\n"


def plant(docroot):
    samples.make_samples(docroot)
    os.makedirs(os.path.join(docroot, "cgi-bin"))
    os.chmod(os.path.join(docroot, "cgi-bin"), 0o755)
    with open(os.path.join(docroot, "cgi-bin", "folia.cgi"), "wb") as f:
        f.write(PLANTED_PROGRAM)
    os.chmod(os.path.join(docroot, "cgi-bin", "folia.cgi"), 0o755)
    with open(os.path.join(docroot, "planted.txt"), "wb") as f:
        f.write(b"an administrator's own file\n")
    os.chmod(os.path.join(docroot, "planted.txt"), 0o644)
    # A way out of the folder, which the try-out's confinement closes.
    os.symlink("/etc/passwd", os.path.join(docroot, "passwd-link"))


def snapshot(docroot):
    """Every entry below docroot: its kind, mode and bytes (or link target),
    and each folder's modification time, which a link made and removed again
    would change."""
    found = {}
    for folder, dirs, files in os.walk(docroot):
        info = os.lstat(folder)
        found[os.path.relpath(folder, docroot)] = ("folder", info.st_mode, info.st_mtime_ns)
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found[os.path.relpath(path, docroot)] = ("link", os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    found[os.path.relpath(path, docroot)] = ("file", info.st_mode, f.read())
    return found


def get(port, path):
    connection = http.client.HTTPConnection(servers.HOST, port, timeout=20)
    try:
        connection.request("GET", servers.SCRIPT_NAME + path)
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def try_out(server, mode, docroot, program):
    """Runs the try-out until it is ready, asks for one size, stops it with
    Ctrl-C; the problems found."""
    port = servers.free_port()
    command = [sys.executable, SERVE, "--server", server, "--port", str(port), "--program", program, docroot]
    if mode == "fastcgi":
        command.insert(2, "--fastcgi")
    refuses = server == "lighttpd" and mode == "cgi"
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = b""
    problems = []
    deadline = time.monotonic() + 120
    while READY not in output and process.poll() is None and time.monotonic() < deadline:
        output += process.stdout.read1(4096)
    if refuses:
        process.wait(timeout=60)
        output += process.stdout.read()
        if process.returncode != 1 or b"is not changed" not in output:
            problems.append(f"expected a refusal, got status {process.returncode}: {output[-400:]!r}")
        return problems
    if READY not in output:
        process.kill()
        process.wait()
        return [f"not ready: {output[-600:]!r}"]
    status, body = get(port, "/docs/guide;size")
    if (status, body) != (200, struct.pack("<I", len(samples.SAMPLES["docs/guide"]))):
        problems.append(f"the size of docs/guide: {status} {body[:100]!r}")
    status, body = get(port, "/passwd-link;bytes=0-99")
    if (status, body) != (599, f"folia.cgi: {error('open', 'EACCES')}\n".encode()):
        problems.append(f"a link to /etc/passwd in the folder, not confined: {status} {body[:100]!r}")
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        problems.append("still running 60 s after Ctrl-C")
    return problems


def gone(pid):
    """Whether process `pid` has ended (a zombie that no one reaps has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def answers(port):
    try:
        get(port, "/docs/guide;size")
        return True
    except OSError:
        return False


def starter_goes(how, program, docroot):
    """Starts the try-out from a shell, as su -c or ssh would, until it is
    ready; then sends it SIGHUP, or kills the shell: the try-out and its
    server must end within 10 s. The problems found."""
    port = servers.free_port()
    shell = subprocess.Popen(["sh", "-c", 'echo "pid $$"; "$@" & echo "pid $!"; wait', "sh", sys.executable, SERVE,
                              "--server", "nginx", "--port", str(port), "--program", program, docroot],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = b""
    deadline = time.monotonic() + 120
    while READY not in output and shell.poll() is None and time.monotonic() < deadline:
        output += shell.stdout.read1(4096)
    pids = [int(line.split()[1]) for line in output.splitlines() if line.startswith(b"pid ")]
    if READY not in output or len(pids) != 2:
        shell.kill()
        shell.wait()
        return [f"not ready: {output[-600:]!r}"]
    try_out_pid = pids[1]
    if how == "SIGHUP":
        os.kill(try_out_pid, signal.SIGHUP)
    else:
        shell.kill()
    shell.wait()
    deadline = time.monotonic() + 10
    while not gone(try_out_pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    problems = []
    if not gone(try_out_pid):
        problems.append("the try-out still runs 10 s later")
        os.kill(try_out_pid, signal.SIGKILL)
    elif answers(port):
        problems.append("its server still answers after the try-out ended")
    shell.stdout.close()
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    runs = [(server, mode) for server in sorted(servers.MODES) for mode in servers.MODES[server]]
    lacking = {}
    for server, mode in runs:
        lacking.update(servers.missing(server, mode))
    if lacking:
        return unavailable(f"the servers need what is not installed (no {', '.join(lacking)})", lacking.values())

    findings = Findings("try-out")
    top = tempfile.mkdtemp(prefix="folia-tryout-")
    try:
        os.chmod(top, 0o755)
        docroot = os.path.join(top, "site")
        plant(docroot)
        before = snapshot(docroot)
        for server, mode in runs:
            problems = try_out(server, mode, docroot, program)
            after = snapshot(docroot)
            if after != before:
                changed = sorted(name for name in set(before) | set(after) if before.get(name) != after.get(name))
                problems.append(f"the folder changed: {', '.join(changed)}")
                before = after
            what = "refused, folder unchanged" if server == "lighttpd" and mode == "cgi" else "served, folder unchanged"
            findings.check(f"{server} ({mode}): {what}", problems)
        for how in ["SIGHUP", "the starter's death"]:
            findings.check(f"{how}: the try-out and its server end", starter_goes(how, program, docroot))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return findings.finish()


if __name__ == "__main__":
    sys.exit(main())
