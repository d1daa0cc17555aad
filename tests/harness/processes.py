"""What /proc tells of the processes a suite starts: their descriptors, and
the members of a session."""

import contextlib
import os
import time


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


def holds_connection(descriptors):
    """True when a responder's descriptors hold a socket other than the
    listening one, standard input: it is answering a request."""
    listening = descriptors.get("0")
    return any(fd != "0" and name.startswith("socket:") and name != listening for fd, name in descriptors.items())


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


def stat_fields(pid):
    """(comm, state, session id) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    return comm, rest[0], int(rest[3])


def session_members(session, comm=None, zombies=False):
    """The pids of the session's processes, those named `comm` only where it
    is given; zombies only with `zombies`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(entry)
            if fields and fields[2] == session and (zombies or fields[1] != "Z") and comm in (None, fields[0]):
                found.append(entry)
    return found
