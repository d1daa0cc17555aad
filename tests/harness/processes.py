"""What /proc tells of this machine and the processes a suite or the
benchmark starts: their descriptors, names, parents, sessions, CPU times and
system calls, the listening TCP sockets, the processor and the memory; and a
lock that the suites' processes share machine-wide. The one reader of /proc
for the suites and bench/ alike."""

import contextlib
import os
import socket
import struct
import time
from collections import namedtuple

# The fields of /proc/PID/stat a suite reads; the CPU times in seconds: the
# process's own (user, system) and those of the children it has waited for.
Stat = namedtuple("Stat", "comm state parent group session user system children_user children_system")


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


def socket_inode(name):
    """The inode of the socket that a descriptor's name ("socket:[INODE]")
    names, as text; None for a descriptor that is not a socket."""
    return name[len("socket:["):-1] if name.startswith("socket:[") else None


def connections(descriptors):
    """The descriptors of a responder that are sockets other than the
    listening one, standard input: its connections."""
    listening = descriptors.get("0")
    return [fd for fd, name in descriptors.items()
            if fd != "0" and socket_inode(name) is not None and name != listening]


def without_connections(descriptors):
    """A responder's descriptors but for its connections."""
    held = set(connections(descriptors))
    return {fd: name for fd, name in descriptors.items() if fd not in held}


def holds_connection(descriptors):
    """True when a responder holds a connection: it is answering a request,
    or keeps a connection its web server keeps."""
    return bool(connections(descriptors))


def connections_held(pid):
    """How many connections responder `pid` holds: its sockets other than
    the listening one, its standard input."""
    return len(connections(open_descriptors(pid)))


def pending_connections(pid):
    """How many connections wait, not yet accepted, on the listening socket
    of responder `pid` (its standard input): a unix socket's receive queue
    as the kernel's socket diagnostics tell it, a TCP socket's accept queue
    from /proc/net/tcp. A web server connects and sends its request to a
    stopped responder's socket as to a running one's."""
    inode = socket_inode(open_descriptors(pid).get("0", ""))
    if inode is None:
        return 0
    for fields in _tcp_listening_rows():
        if fields[9] == inode:
            return int(fields[4].split(":")[1], 16)
    return _unix_receive_queue(int(inode))


def _unix_receive_queue(inode):
    """The receive queue of the listening unix socket `inode`, through a
    netlink socket diagnostics dump of listening unix sockets; 0 where the
    kernel gives none."""
    # NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP,
    # UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, 1 << TCP_LISTEN (linux/unix_diag.h).
    sock_diag, by_family, dump, show_rqlen, rqlen_attribute, listening = 4, 20, 0x301, 0x10, 4, 1 << 10
    request = struct.pack("=BBHIII8x", socket.AF_UNIX, 0, 0, listening, 0, show_rqlen)
    header = struct.pack("=IHHII", 16 + len(request), by_family, dump, 1, 0)
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, sock_diag) as diag:
            diag.settimeout(2)
            diag.sendall(header + request)
            while True:
                data = diag.recv(65536)
                offset = 0
                while offset + 16 <= len(data):
                    length, kind = struct.unpack_from("=IH", data, offset)
                    if kind in (2, 3):  # NLMSG_ERROR, NLMSG_DONE
                        return 0
                    message = data[offset + 16:offset + length]
                    if struct.unpack_from("=I", message, 4)[0] == inode:
                        at = 16
                        while at + 4 <= len(message):
                            size, attribute = struct.unpack_from("=HH", message, at)
                            if attribute == rqlen_attribute:
                                return struct.unpack_from("=I", message, at + 4)[0]
                            at += (size + 3) & ~3
                        return 0
                    offset += (length + 3) & ~3
    except OSError:
        return 0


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
    deadline = time.monotonic() + seconds
    while True:
        rest = without_connections(open_descriptors(pid))
        if all(int(fd) <= 2 or socket_inode(name) is not None for fd, name in rest.items()) \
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
    tick = os.sysconf("SC_CLK_TCK")
    return Stat(comm, rest[0], int(rest[1]), int(rest[2]), int(rest[3]), *(int(n) / tick for n in rest[11:15]))


def cpu_seconds(pid):
    """A process's own CPU time (user + system) and that of the children it
    has waited for, in seconds; (0, 0) once it is gone. The kernel counts
    them in clock ticks."""
    fields = stat_fields(pid)
    if fields is None:
        return 0.0, 0.0
    return fields.user + fields.system, fields.children_user + fields.children_system


def system_call(pid):
    """The number of the system call process `pid` is in, as
    /proc/PID/syscall names it ("running" when it is in none), or None when
    it cannot be read."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0]
    except (OSError, IndexError):
        return None


def running_program(path):
    """The running processes whose executable is `path` or whose command
    line names it (a wrapper such as fcgiwrap -p or multiwatch), by pid."""
    found = []
    for entry in _processes():
        with contextlib.suppress(OSError):
            fields = stat_fields(entry)
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
            if fields and fields.state != "Z" and (os.readlink(f"/proc/{entry}/exe") == path
                                                   or path.encode() in arguments):
                found.append(int(entry))
    return found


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


def session_left(session, comm=None):
    """The session's processes (named `comm`), zombies too, each as "pid
    comm state S"."""
    found = []
    for pid in session_members(session, comm, zombies=True):
        fields = stat_fields(pid)
        if fields:
            found.append(f"{pid} {fields.comm} state {fields.state}")
    return found


def wait_until_gone(session, comm=None, seconds=10):
    """What is still there of the session (session_left) once it is empty,
    or when `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while True:
        left = session_left(session, comm)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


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


def _tcp_listening_rows():
    """The fields of the rows of /proc/net/tcp and tcp6 that are listening
    sockets: the local address (1), the queues (4), the inode (9)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    yield fields


def tcp_listeners():
    """The inodes of listening TCP sockets, with their ports."""
    return {fields[9]: int(fields[1].rsplit(":", 1)[1], 16) for fields in _tcp_listening_rows()}


def processor():
    """The processor's model name, from /proc/cpuinfo."""
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def total_memory():
    """MemTotal of /proc/meminfo in bytes."""
    with open("/proc/meminfo") as f:
        return int(f.readline().split()[1]) * 1024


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
