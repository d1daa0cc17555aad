"""Storage slower than memory for the suites: tests/storage/test_storage, a
FUSE file system that serves a folder read-only with a delay per read, and
fails the reads of a file named "eio-after-<offset>-..." from that offset
on (failing_name gives such a name), and holds every read of a file named
"hold-..." (held_name) until TestStorage.release."""

import os
import shutil
import subprocess
import tempfile
import time

MOUNT_SECONDS = 10


def missing(program):
    """Why test storage cannot be mounted here, with the packages that
    bring what is missing; None when it can."""
    if program is None or not os.path.exists(program):
        return (f"the test storage program ({program or 'test_storage'}) is not built: it needs libfuse3",
                ["libfuse3-dev", "pkg-config"])
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse, for FUSE file systems", ["fuse3"]
    if os.geteuid() != 0 and shutil.which("fusermount3") is None:
        return "fusermount3, to mount FUSE file systems without root", ["fuse3"]
    return None


def unreachable():
    """Why this user cannot open /dev/fuse, which no package mends (a host
    without udev's rule for it, say); None when it can."""
    if os.path.exists("/dev/fuse") and not os.access("/dev/fuse", os.R_OK | os.W_OK):
        mode = os.stat("/dev/fuse").st_mode & 0o777
        return (f"/dev/fuse is not open to this user (mode {mode:o}); as root, chmod 666 /dev/fuse, "
                "the mode udev gives it on Debian")
    return None


def failing_name(offset, name):
    """The name under which test storage fails every read of `name` that
    reaches `offset`."""
    return f"eio-after-{offset}-{name}"


def held_name(name):
    """The name under which test storage holds every read of `name` until
    it is released."""
    return f"hold-{name}"


class TestStorage:
    """`source` served by test storage (`program`) at a mount point of its
    own, `path`, while the context lasts; each read waits `delay_ms`."""

    def __init__(self, program, source, delay_ms=0, cache=False):
        self.program = program
        self.source = source
        self.delay_ms = delay_ms
        self.cache = cache
        self.path = None
        self.process = None

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="folia-storage-")
        # Reachable by the users servers run as.
        os.chmod(self.path, 0o755)
        command = [self.program, "--delay-ms", str(self.delay_ms), *(["--cache"] if self.cache else []),
                   self.source, self.path]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + MOUNT_SECONDS
        while not os.path.ismount(self.path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                error = self.process.stderr.read().decode(errors="replace") if self.process.poll() is not None else ""
                self.__exit__(None, None, None)
                raise RuntimeError(f"test storage did not mount within {MOUNT_SECONDS} s: {error.strip()}")
            time.sleep(0.02)
        return self

    def release(self):
        """Answers the reads held, and every one after."""
        with open(os.path.join(self.source, "release"), "w"):
            pass

    def __exit__(self, *exc):
        # A held read would keep the file system from ending.
        if os.path.isdir(self.source):
            self.release()
        # A file system whose program has ended is still mounted, and
        # answers nothing.
        if self.path is not None and os.path.ismount(self.path):
            unmount = ["fusermount3", "-u", "-z", self.path] if shutil.which("fusermount3") else ["umount", "-l",
                                                                                                   self.path]
            subprocess.run(unmount, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.process is not None and self.process.poll() is None:
            try:
                self.process.wait(timeout=MOUNT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.process.stderr.close()
        if self.path is not None:
            os.rmdir(self.path)
        self.path = None
        return False
