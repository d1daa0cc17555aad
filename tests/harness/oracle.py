"""The CGI program as the oracle of its FastCGI responder: its reply to the
same variables, in the same folder, under the same limit and wrapper, is
what the responder must answer."""

import hashlib
import resource
import subprocess

from .fastcgi_client import REQUEST_COMPLETE, Reply


def signed(status):
    """An exit status as the application status of END_REQUEST: exit(-1) is -1."""
    return status - 256 if status > 127 else status


class Oracle:
    """The CGI program's replies, each run once: `oracle(env)` is the Reply
    the responder must give to the variables `env`."""

    def __init__(self, program, folder, limit=None, wrapper=()):
        self.program = program
        self.folder = folder
        self.limit = limit
        self.wrapper = wrapper
        self.known = {}

    def set_limit(self):
        if self.limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (self.limit, self.limit))

    def __call__(self, env):
        key = tuple(sorted(env.items()))
        if key not in self.known:
            run = subprocess.run([*self.wrapper, self.program], env=env, cwd=self.folder, stdin=subprocess.DEVNULL,
                                 capture_output=True, preexec_fn=self.set_limit, timeout=120)
            self.known[key] = Reply(run.stdout, run.stderr, signed(run.returncode), REQUEST_COMPLETE)
        return self.known[key]

    def digest(self, env):
        """(length, SHA-256, exit status) of the CGI program's standard
        output, read as it comes: for replies too large to hold."""
        process = subprocess.Popen([*self.wrapper, self.program], env=env, cwd=self.folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=self.set_limit)
        digest = hashlib.sha256()
        length = 0
        while chunk := process.stdout.read(1 << 20):
            digest.update(chunk)
            length += len(chunk)
        process.stdout.close()
        return length, digest.hexdigest(), signed(process.wait(timeout=120))


def differences(expected, got):
    """What differs between two replies, shortly."""
    if got is None:
        return "no reply"
    found = []
    for field in ("stdout", "stderr", "app_status", "protocol_status"):
        want, have = getattr(expected, field), getattr(got, field)
        if want != have:
            if isinstance(want, bytes) and (len(want) > 200 or len(have) > 200):
                want, have = f"{len(want)} bytes", f"{len(have)} bytes, not the same"
            found.append(f"{field}: expected {want!r}, got {have!r}")
    return "; ".join(found)
