"""What /proc tells of this machine and the processes a suite starts: their
descriptors, names, users and sessions, the listening TCP sockets, and the
memory available; and a lock that the suites' processes share machine-wide.
"""

import contextlib
import os
import socket
import time
from collections import namedtuple

# The fields of /proc/PID/stat a suite reads.
Stat = namedtuple("Stat", "comm state group session")


def open_descriptors(pid):
    """What each open descriptor of process `pid` names."""
    folder = f"/proc/{pid}/fd"
    names = {}
    with contextlib.suppress(OSError):
        for fd in os.listdir(folder):
            # A descriptor may close between the listing and its reading (a
            # wrapper's own, such as valgrind's).
            with contextlib.suppress(OSError):
                names[fd] = os.readlink(os.path.join(folder, fd))
    return names


def connections(descriptors):
    """The descriptors of a responder that are sockets other than the
    listening one, standard input: its connections."""
    listening = descriptors.get("0")
    return [fd for fd, name in descriptors.items() if fd != "0" and name.startswith("socket:") and name != listening]


def holds_connection(descriptors):
    """True when a responder holds a connection: it is answering a request,
    or keeps a connection its web server keeps."""
    return bool(connections(descriptors))


def connections_held(pid):
    """How many connections responder `pid` holds: its sockets other than
    the listening one, its standard input."""
    descriptors = open_descriptors(pid)
    listening = descriptors.get("0")
    return sum(1 for fd, name in descriptors.items() if fd != "0" and name.startswith("socket:") and name != listening)


def idle_descriptors(pid, seconds=10):
    """The descriptors of responder `pid` once it has closed its last
    request's connection (its client may end first), or as they are when
    the time is up."""
    deadline = time.monotonic() + seconds
    while True:
        descriptors = open_descriptors(pid)
        if not holds_connection(descriptors) or time.monotonic() > deadline:
            return descriptors
        time.sleep(0.01)


def resting_descriptors(pid, seconds=10):
    """The descriptors of responder `pid` but for its connections, once it
    holds no document (every descriptor past the standard three a socket),
    or as they are when the time is up. A web server may keep its
    connections to a responder between requests, so they are no sign of a
    request in progress; an open document is."""
    def is_connection(fd, name):
        return fd != "0" and name.startswith("socket:") and name != listening

    deadline = time.monotonic() + seconds
    while True:
        descriptors = open_descriptors(pid)
        listening = descriptors.get("0")
        rest = {fd: name for fd, name in descriptors.items() if not is_connection(fd, name)}
        if all(int(fd) <= 2 or name.startswith("socket:") for fd, name in rest.items()) \
                or time.monotonic() > deadline:
            return rest
        time.sleep(0.01)


def stat_fields(pid):
    """The Stat of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        return None
    # The name may hold spaces and parentheses: it ends at the last ')'.
    comm = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    return Stat(comm, rest[0], int(rest[2]), int(rest[3]))


def _processes():
    return (entry for entry in os.listdir("/proc") if entry.isdigit())


def session_members(session, comm=None, zombies=False):
    """The pids of the session's processes, those named `comm` only where it
    is given; zombies only with `zombies`."""
    found = []
    for pid in _processes():
        fields = stat_fields(pid)
        if fields and fields.session == session and (zombies or fields.state != "Z") and comm in (None, fields.comm):
            found.append(pid)
    return found


def members_when(sessions, comm, count, seconds):
    """The pids of the processes named `comm` in any of `sessions`, once
    `count` of them run, or as they are when `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while True:
        pids = [pid for session in sessions for pid in session_members(session, comm)]
        if len(pids) >= count or time.monotonic() > deadline:
            return pids
        time.sleep(0.05)


def children(pid):
    """The pids of the children of process `pid` (of its main thread), as
    those of a wrapper such as strace."""
    with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]
    return []


def group_alive(group):
    """Whether a process of the process group still runs (zombies do not
    count: a container's first process may never reap them)."""
    return any(fields and fields.group == group and fields.state != "Z"
               for fields in map(stat_fields, _processes()))


def status_field(pid, name):
    """The first number of line `name` of /proc/PID/status ("Uid", "VmRSS"),
    or None when there is no such line."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return None


def tcp_listeners():
    """The inodes of listening TCP sockets, with their ports."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    found[fields[9]] = int(fields[1].rsplit(":", 1)[1], 16)
    return found


def available_memory():
    """MemAvailable of /proc/meminfo in bytes; 0 where there is none."""
    with contextlib.suppress(OSError), open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


@contextlib.contextmanager
def machine_lock(name):
    """Held by one process of the machine at a time, across suites and build
    folders: an abstract unix socket bound to name, which leaves no file
    behind and is let go when its holder ends, however it ends."""
    lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        while True:
            try:
                lock.bind(b"\0" + name.encode())
                break
            except OSError:
                time.sleep(0.2)
        yield
    finally:
        lock.close()
