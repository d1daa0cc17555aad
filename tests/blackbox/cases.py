"""The black-box tables: one row per behaviour, run against the built program.
TABLES names them: "blackbox", the program's replies to one request each,
and "faults", documents that change between requests and files the program's
user may not read.

Each case names the CGI variables it sets (on top of BASE_ENV, or alone with
base=False), the fixture files it reads, and the exact standard output,
standard error and exit status. Expected output is built from pieces so that
a host whose text mode writes "\r\n" can derive its own expectation: Text is
written through the text-mode stream, Raw leaves unaltered.

Placeholders, filled in by the runner: {dir} the fixture folder (also the
current directory), {program} the program path as passed on argv[0].
"""

import contextlib
import os
from dataclasses import dataclass, field

from harness import samples
from harness.texts import USAGE, VERSION, required


@dataclass(frozen=True)
class Text:
    data: bytes


@dataclass(frozen=True)
class Raw:
    data: bytes


class Made:
    """Raw bytes too large to hold for the whole table: made when the one
    case that needs them is checked."""

    def __init__(self, make):
        self.make = make

    @property
    def data(self):
        return self.make()


@dataclass
class Case:
    name: str
    env: dict
    stdout: list
    status: int = 0
    stderr: list = field(default_factory=list)
    base: bool = True
    args: list = field(default_factory=list)
    # What the case needs beyond a plain run; the runner skips what its host
    # cannot give: "posix" (POSIX-only behaviour), "sparse" (a sparse file past
    # 4 GiB), "rlimit" (an address-space limit), "bigalloc" (a 2 GiB
    # allocation), "trailing-dots" (a file name ending in dots), "closed-pipe",
    # "epipe" (a write to a reader that has gone fails with EPIPE), "dev-full", "deep-cwd", "held-open" (another process
    # holds guide open for reading and writing while the case runs), "bigmem" (memory for a 2 GiB reply, held twice
    # by the runner), "strace" (added by the runner for the two fields below), "other-user" (added by the runner
    # for `user`).
    needs: tuple = ()
    # Run under strace: the exact count of write calls the whole run makes,
    # and a system call failure to inject (strace's inject= syntax).
    writes: int = None
    inject: str = ""
    # A set-up hook: setup(folder, run) is a context manager around the run
    # that readies what the row needs in the fixture folder, and yields the
    # problems it met (the row's own run is left out when there are any).
    # run(case) runs a case of its own first and gives its problems.
    setup: object = None
    # Run as this user where the runner is root ("nobody"), so that file
    # permissions hold.
    user: str = None


SCRIPT = "/cgi-bin/folia.cgi"
BASE_ENV = {
    "PATH_TRANSLATED": "{dir}/guide",
    "PATH_INFO": "/docs/guide",
    "SERVER_NAME": "example.org",
    "SERVER_PORT": "8080",
    "SCRIPT_NAME": SCRIPT,
}
FAILED = -1


def failure(message):
    m = message.encode()
    return [Text(b"Content-type: text/plain\nStatus: 599 CGI Error - [" + m + b"]\n\nfolia.cgi: " + m + b"\n")]


def link(url):
    return [Text(b"Content-type: application/quillmark\n\n[folia] ZQNA\n" + url.encode() + b"\n")]


def octet(body):
    return [Text(b"Content-type: application/octet-stream\n\n"), Raw(body)]


def debug_listing(path_translated, path_info="/docs/guide", server_name="example.org", server_port="8080",
                  script_name=SCRIPT, query="debug", argv="{program}", argc=1, directory="{dir}"):
    return [Text(("Content-type: text/plain\n\n--- Debug mode ---\n"
                  f"argc = {argc}, argv = {argv}\nCurrent Directory = {directory}\n\n"
                  f"PATH_TRANSLATED = {path_translated}\nPATH_INFO       = {path_info}\n"
                  f"SERVER_NAME     = {server_name}\nSERVER_PORT     = {server_port}\n"
                  f"SCRIPT_NAME     = {script_name}\nQUERY_STRING    = {query}\n\n\n").encode())]


def make_fixtures():
    """Fixture files by name: bytes, or a callable that builds the file. The
    guide, the short and the tagless file and the stored link are the
    suites' own (tests/harness/samples.py); the rest are this table's, each
    of the exact size or bytes that a row asks about."""
    return {
        "guide": samples.GUIDE,  # 20012 bytes; crosses the 8192 boundary
        "atlas": b"\x00" * 8 + b"ZQN2",  # exactly 12 bytes
        "stored-link": samples.STORED_LINK,
        "lowercase": b"abcdefghwxrb and more",
        "foreign": samples.TAGLESS,
        "eleven": samples.SHORT,
        "empty": b"",
        "ten": b"0123456789",
        "two-six-six": b"x" * 266,
        "x..": b"a name that ends in two dots",
        "..x": b"a name that starts with two dots",
    }


def build_cases(host, fixtures):
    """The table. `host.error(operation, "ENOENT")` gives the host's text for
    a system failure: "open: Error 2 (No such file or directory)" on Linux."""
    guide = fixtures["guide"]
    span = lambda suffix, name="guide": {"PATH_TRANSLATED": "{dir}/" + name + ";" + suffix}
    cases = [
        # Dispatch: PATH_TRANSLATED first, then the four required variables in order.
        Case("empty PATH_TRANSLATED is the usage failure before anything else",
             {"PATH_TRANSLATED": ""}, base=False, status=FAILED,
             stdout=[Text(b"Content-type: text/plain\n"
                          b"Status: 599 CGI Error - [usage: folia.cgi/<filename>[;size|bytes=<startOffset>-<endOffset>]]\n"
                          b"\n"
                          b"folia.cgi: usage: folia.cgi/<filename>[;size|bytes=<startOffset>-<endOffset>]\n")]),
        Case("unset PATH_TRANSLATED is the usage failure",
             {"PATH_TRANSLATED": None}, status=FAILED, stdout=failure(USAGE)),
        # Run by hand with the one argument --version and no CGI variable: the
        # name and version. Whatever a web server starts is a request as before.
        Case("--version by hand, no CGI variable: the name and version", {}, base=False, args=["--version"],
             stdout=[Text(f"folia.cgi {VERSION}\n".encode())]),
        *[Case(f"--version with only {name} set is a request: {'usage' if name != 'PATH_TRANSLATED' else 'PATH_INFO'}",
               {name: "{dir}/guide" if name == "PATH_TRANSLATED" else ""}, base=False, args=["--version"],
               status=FAILED, stdout=failure(USAGE if name != "PATH_TRANSLATED" else required("PATH_INFO")))
          for name in ("GATEWAY_INTERFACE", "QUERY_STRING", "PATH_TRANSLATED", "PATH_INFO", "SERVER_NAME",
                       "SERVER_PORT", "SCRIPT_NAME")],
        Case("--version beside another argument is a request: usage", {}, base=False, args=["--version", "x"],
             status=FAILED, stdout=failure(USAGE)),
        Case("-version is no option: usage", {}, base=False, args=["-version"], status=FAILED, stdout=failure(USAGE)),
        Case("a query ?--version, which Apache also passes as the argument, is the debug listing",
             {"QUERY_STRING": "--version"}, args=["--version"],
             stdout=debug_listing("{dir}/guide", query="--version", argc=2, argv="{program}, --version")
             + link("http://example.org:8080/cgi-bin/folia.cgi/docs/guide")),
        Case("--version with a request's variables is that request", {}, args=["--version"],
             stdout=link("http://example.org:8080/cgi-bin/folia.cgi/docs/guide")),
        Case("unset PATH_INFO is named",
             {"PATH_TRANSLATED": "{dir}/guide"}, base=False, status=FAILED,
             stdout=[Text(b"Content-type: text/plain\n"
                          b"Status: 599 CGI Error - [required environment variable PATH_INFO not defined]\n\n"
                          b"folia.cgi: required environment variable PATH_INFO not defined\n")]),
        Case("the first missing variable in order is named",
             {"SERVER_NAME": None, "SCRIPT_NAME": None}, status=FAILED,
             stdout=failure("required environment variable SERVER_NAME not defined")),
        Case("unset SERVER_PORT is named", {"SERVER_PORT": None}, status=FAILED,
             stdout=failure("required environment variable SERVER_PORT not defined")),
        Case("unset SCRIPT_NAME is named", {"SCRIPT_NAME": None}, status=FAILED,
             stdout=failure("required environment variable SCRIPT_NAME not defined")),
        Case("empty required variables are accepted",
             {"PATH_INFO": "", "SERVER_NAME": "", "SERVER_PORT": "", "SCRIPT_NAME": ""}, stdout=link("http://:")),
        Case("empty QUERY_STRING is not debug mode", {"QUERY_STRING": ""},
             stdout=link("http://example.org:8080/cgi-bin/folia.cgi/docs/guide")),
        Case("SIZE is not the size request", span("SIZE"), status=FAILED, stdout=failure("invalid request")),
        Case("size;x is not the size request", span("size;x"), status=FAILED, stdout=failure("invalid request")),
        Case("the request splits at the first ';'", span("bytes=0-9;x"), stdout=octet(guide[0:10])),
        # Cut at its ';', a name such as "..;size" would become the folder
        # above the one the server checked; the name alone is refused.
        *[Case(f"a document path ending in '..' is refused: {path!r}", {"PATH_TRANSLATED": path}, status=FAILED,
               stdout=failure("invalid request"))
          for path in ["{dir}/..;size", "{dir}/folder/..;bytes=0-9", "..;size", "{dir}/..;"]],
        Case("a name that starts with '..' is only a name", span("size", "..x"),
             stdout=octet(len(fixtures["..x"]).to_bytes(4, "little"))),
        Case("a name that ends in '..' is only a name", span("size", "x.."),
             stdout=octet(len(fixtures["x.."]).to_bytes(4, "little")), needs=("trailing-dots",)),
        Case("the suffix comes from PATH_TRANSLATED only", {"PATH_INFO": "/docs/guide;size"},
             stdout=link("http://example.org:8080/cgi-bin/folia.cgi/docs/guide;size")),

        # Link document: the port part, by value.
        *[Case(f"SERVER_PORT {port!r} leaves the port out", {"SERVER_PORT": port},
               stdout=link("http://example.org/cgi-bin/folia.cgi/docs/guide"))
          for port in ["80", "080", "80abc", " 80", "+80"]],
        *[Case(f"SERVER_PORT {port!r} is written as received", {"SERVER_PORT": port},
               stdout=link(f"http://example.org:{port}/cgi-bin/folia.cgi/docs/guide"))
          for port in ["81", "443", "-80", "8O", "4294967376", "18446744073709551696", "99999999999999999999999"]],
        Case("empty SERVER_NAME", {"SERVER_NAME": ""}, stdout=link("http://:8080/cgi-bin/folia.cgi/docs/guide")),
        Case("a missing document still gets its link document", {"PATH_TRANSLATED": "{dir}/no-such-file"},
             stdout=link("http://example.org:8080/cgi-bin/folia.cgi/docs/guide")),
        # Link document: the @-segment moves to the end, only from the front.
        *[Case(f"PATH_INFO {path_info!r} gives the path part {path_part!r}", {"PATH_INFO": path_info},
               stdout=link("http://example.org:8080/cgi-bin/folia.cgi" + path_part))
          for path_info, path_part in [
              ("/@name/docs/guide", "/docs/guide@name"),
              ("/@a/b/c", "/b/c@a"),
              ("/@/x", "/x@"),
              ("/x/@a/b", "/x/@a/b"),
              ("/@name", "/@name"),  # no later '/': unchanged
              ("x@", "x@"),
              ("/", "/"),
              ("", ""),
              ("/@" + "s" * 9000 + "/doc", "/doc@" + "s" * 9000),  # longer than the work buffer: whole
          ]],
        # Control characters never reach the URL line raw: each is
        # percent-encoded, so the line stays one and names the same path.
        *[Case(f"the link URL with {what}", env,
               stdout=link(url))
          for what, env, url in [
              ("CR LF and a header in PATH_INFO", {"PATH_INFO": "/docs/x\r\nStatus: 200\r\n\r\nINJECTED"},
               "http://example.org:8080/cgi-bin/folia.cgi/docs/x%0D%0AStatus: 200%0D%0A%0D%0AINJECTED"),
              ("a tab, 01, 1f and 7f in PATH_INFO", {"PATH_INFO": "/a\tb\x01c\x1fd\x7fe"},
               "http://example.org:8080/cgi-bin/folia.cgi/a%09b%01c%1Fd%7Fe"),
              ("a line feed in a moved @-segment", {"PATH_INFO": "/@a\nb/doc"},
               "http://example.org:8080/cgi-bin/folia.cgi/doc@a%0Ab"),
              ("control characters in the server name, port and script name",
               {"SERVER_NAME": "exa\nmple.org", "SERVER_PORT": "81\r", "SCRIPT_NAME": "/cgi\x1b/folia.cgi"},
               "http://exa%0Ample.org:81%0D/cgi%1B/folia.cgi/docs/guide"),
              ("a percent sign and a space (no control characters)", {"PATH_INFO": "/100% sure"},
               "http://example.org:8080/cgi-bin/folia.cgi/100% sure"),
          ]],

        # Type check, through the range reply.
        Case("a 12-byte document with its tag last passes", span("bytes=0-11", "atlas"),
             stdout=octet(fixtures["atlas"])),
        Case("a stored link document passes", span("bytes=0-11", "stored-link"),
             stdout=octet(fixtures["stored-link"][:12])),
        Case("an 11-byte file is a failed read with the current errno", span("bytes=0-3", "eleven"),
             status=FAILED, stdout=failure(host.error("read", None))),
        Case("an empty file is a failed read", span("bytes=0-3", "empty"), status=FAILED,
             stdout=failure(host.error("read", None))),
        Case("the tag is case-sensitive", span("bytes=0-3", "lowercase"), status=FAILED,
             stdout=failure("not a Lamina file")),
        Case("a foreign file is refused even for a span before its tag", span("bytes=0-3", "foreign"),
             status=FAILED, stdout=failure("not a Lamina file")),

        # Range reply: the span grammar.
        Case("bytes=0-0 is the first byte", span("bytes=0-0"), stdout=octet(guide[0:1])),
        Case("bytes=0-11 includes the tag", span("bytes=0-11"), stdout=octet(guide[0:12])),
        Case("text after the second number is ignored", span("bytes=0-99xyz"), stdout=octet(guide[0:100])),
        Case("white space before each number is allowed", span("bytes= 3-\t 7"), stdout=octet(guide[3:8])),
        Case("a '+' sign is allowed", span("bytes=+3-+7"), stdout=octet(guide[3:8])),
        *[Case(f"{suffix!r} is an invalid request", span(suffix), status=FAILED, stdout=failure("invalid request"))
          for suffix in ["", "bytes=5", "bytes=a-b", "bytes=0-", "bytes=-", "Bytes=0-9", "bytes 0-9",
                         "bytes=3 -7", "bytes=0x0-9", "range=0-9",
                         # out of 32 bits: never wrapped or truncated
                         "bytes=0-2147483648", "bytes=2147483648-2147483649", "bytes=-2147483649-0",
                         "bytes=0-4294967296", "bytes=0-99999999999999999999999"]],
        *[Case(f"{suffix!r} is an invalid length", span(suffix), status=FAILED, stdout=failure("invalid length"))
          for suffix in ["bytes=10-9", "bytes=0--1", "bytes=2000000000--2000000000",
                         "bytes=-2147483648-2147483647", "bytes=2147483647--2147483648"]],
        Case("the length check comes before the open", span("bytes=10-9", "no-such-file"), status=FAILED,
             stdout=failure("invalid length")),
        Case("a missing document", span("bytes=0-9", "no-such-file"), status=FAILED,
             stdout=failure(host.error("open", "ENOENT"))),
        Case("a negative start fails its seek", span("bytes=-5--1"), status=FAILED,
             stdout=failure(host.error("lseek", "EINVAL"))),
        # -1 is also what a failed seek returns: it must not pass as the position.
        Case("a start of -1 fails its seek", span("bytes=-1-5"), status=FAILED,
             stdout=failure(host.error("lseek", "EINVAL"))),

        # Range reply: the bytes.
        Case("a span at the end of the file is an empty body", span("bytes=20012-20100"), stdout=octet(b"")),
        Case("a span past the end of the file is an empty body", span("bytes=30000-30000"), stdout=octet(b"")),
        Case("a span reaching past the end stops at the end", span("bytes=20000-29999"),
             stdout=octet(guide[20000:])),
        Case("8192 bytes from the work buffer", span("bytes=0-8191"), stdout=octet(guide[0:8192])),
        Case("8193 bytes from the heap", span("bytes=0-8192"), stdout=octet(guide[0:8193])),
        Case("a span across the 8192-byte boundary", span("bytes=8000-8999"), stdout=octet(guide[8000:9000])),
        Case("the whole document with NUL, CR and LF unaltered", span("bytes=0-20011"), stdout=octet(guide)),
        Case("a document that another process holds open for writing is still served", span("bytes=0-20011"),
             stdout=octet(guide), needs=("held-open",)),
        Case("the largest length allowed", span("bytes=0-2147483646"), stdout=octet(guide), needs=("bigalloc",)),
        *[Case(f"a span too large for the memory fails before the open: {name}", span("bytes=0-2147483646", name),
               status=FAILED, stdout=failure("memory allocation failed"), needs=("rlimit",))
          for name in ["no-such-file", "guide", "foreign", "empty"]],
        Case("a directory is refused by its read", span("bytes=0-9", "folder"), status=FAILED,
             stdout=failure(host.error("read", "EISDIR")), needs=("posix",)),
        # A device reads the same at any offset: its position does not move
        # as asked, which the seek to the tag finds.
        *[Case(f"{device} as a document: its seek does not land at the tag",
               {"PATH_TRANSLATED": device + ";bytes=0-3"}, status=FAILED,
               stdout=failure(host.error("lseek", None)), needs=("posix",))
          for device in ["/dev/zero", "/dev/urandom"]],
        Case("a span at the end of a sparse file past 2 GiB", span("bytes=2147483640-2147483647", "sparse"),
             stdout=octet(b"\x00" * 6 + b"EN"), needs=("sparse",)),
        # Linux hands back at most 0x7ffff000 bytes a read: the span is whole
        # only when the reply reads on.
        Case("the largest span holds every byte the file has", span("bytes=0-2147483646", "sparse"),
             stdout=[Text(b"Content-type: application/octet-stream\n\n"), Made(sparse_head)],
             needs=("sparse", "bigalloc", "bigmem")),
        # A kernel without transparent huge pages refuses the advice for
        # spans of 2 MiB or more; its EINVAL must not reach the report.
        Case("a refused large-page advice leaves errno as it was", span("bytes=0-2097151", "eleven"),
             inject="madvise:error=EINVAL", status=FAILED, stdout=failure(host.error("read", None))),

        # Size reply.
        Case("the size of an empty file", span("size", "empty"), stdout=octet(b"\x00\x00\x00\x00")),
        Case("a size of 10 keeps its 0A byte", span("size", "ten"), stdout=octet(b"\x0a\x00\x00\x00")),
        Case("a size of 266 is least significant first", span("size", "two-six-six"),
             stdout=octet(b"\x0a\x01\x00\x00")),
        Case("any file has a size, without a tag test", span("size", "foreign"),
             stdout=octet(len(fixtures["foreign"]).to_bytes(4, "little"))),
        Case("the size of a missing file", span("size", "no-such-file"), status=FAILED,
             stdout=failure(host.error("stat", "ENOENT"))),
        Case("a size past 4 GiB keeps its low 32 bits", span("size", "sparse"),
             stdout=octet((SPARSE_SIZE % 2**32).to_bytes(4, "little")), needs=("sparse",)),
        # A long path is taken alike by every reply: Windows' C runtime sizes
        # a file by name up to 260 characters only, where its open goes on.
        *[row for length, repeats in [("past 260 characters", 200), ("of about 3,800 characters", 1900)]
          for long_name in ["./" * repeats + "guide"]
          for row in [
              Case(f"a path {length}: its size", span("size", long_name), stdout=octet(len(guide).to_bytes(4, "little"))),
              Case(f"a path {length}: a span", span("bytes=0-11", long_name), stdout=octet(guide[0:12])),
              Case(f"a path {length}: its link document", {"PATH_TRANSLATED": "{dir}/" + long_name},
                   stdout=link("http://example.org:8080/cgi-bin/folia.cgi/docs/guide")),
              Case(f"a path {length} to a missing file: no size", span("size", "./" * repeats + "no-such-file"),
                   status=FAILED, stdout=failure(host.error("stat", "ENOENT"))),
              Case(f"a path {length} to a missing file: no span", span("bytes=0-11", "./" * repeats + "no-such-file"),
                   status=FAILED, stdout=failure(host.error("open", "ENOENT"))),
          ]],

        # Writes that fail after the header: reported on standard error.
        Case("a reader that has gone away", span("bytes=0-20011"), stdout=None, status=FAILED,
             stderr=failure(host.error("fwrite", "EPIPE")), needs=("closed-pipe", "epipe")),
        Case("standard output that refuses writes", span("bytes=0-20011"), stdout=None, status=FAILED,
             stderr=failure(host.error("fwrite", "ENOSPC")), needs=("dev-full",)),
        # A reply that fits the stream buffer leaves in one write, a span of
        # a full work buffer included.
        *[Case(f"{what} leaves in one write", env, stdout=reply, status=status, writes=1)
          for what, env, reply, status in [
              ("a span of 8192 bytes", span("bytes=0-8191"), octet(guide[0:8192]), 0),
              ("a span of 1 byte", span("bytes=5-5"), octet(guide[5:6]), 0),
              ("a size reply", span("size"), octet(len(guide).to_bytes(4, "little")), 0),
              ("a failure response", span("bytes=0-9", "no-such-file"), failure(host.error("open", "ENOENT")),
               FAILED),
          ]],
        # Replies that fit the stream buffer leave at exit, where a failed
        # write goes unreported: the status stays the one the request gives.
        *[Case(f"{what} to {need}: unreported, exit {status}", env, stdout=None, status=status, needs=(need,))
          for need in ["closed-pipe", "dev-full"]
          for what, env, status in [
              ("a span within the stream buffer", span("bytes=0-99"), 0),
              ("a size reply", span("size"), 0),
              ("a link document", {}, 0),
              ("a debug listing", {"QUERY_STRING": "x"}, 0),
              ("the usage failure", {"PATH_TRANSLATED": ""}, FAILED),
              ("a failure of a span", span("bytes=0-9", "no-such-file"), FAILED),
          ]],

        # Debug listing.
        Case("debug mode without a suffix lists, then writes the link document", {"QUERY_STRING": "debug"},
             stdout=debug_listing("{dir}/guide") + link("http://example.org:8080/cgi-bin/folia.cgi/docs/guide")),
        Case("debug mode with a suffix lists only, and reads no document",
             {"QUERY_STRING": "a=1&b", "PATH_TRANSLATED": "{dir}/no-such-file;size"},
             stdout=debug_listing("{dir}/no-such-file;size", query="a=1&b")),
        Case("debug mode lists every argument and empty values",
             {"QUERY_STRING": "x", "PATH_TRANSLATED": "{dir}/guide;bytes=0-1", "SERVER_NAME": "", "SERVER_PORT": ""},
             args=["first arg", "", "last"],
             stdout=debug_listing("{dir}/guide;bytes=0-1", server_name="", server_port="", query="x", argc=4,
                                  argv="{program}, first arg, , last")),
        Case("a current directory longer than the work buffer shows (null)",
             {"QUERY_STRING": "x", "PATH_TRANSLATED": "{dir}/guide;size"},
             stdout=debug_listing("{dir}/guide;size", query="x", directory="(null)"), needs=("deep-cwd",)),
    ]
    return cases


# The sparse fixture: 4 GiB and 10 bytes, a tag at offset 8 and "END\n" at
# 2147483646, so that a span at the end of the signed 32-bit range reads
# real bytes from far into the file.
SPARSE_SIZE = 2**32 + 10
SPARSE_MARK_OFFSET = 2147483646


def sparse_head():
    """The sparse fixture's first 2^31 - 1 bytes: its largest span."""
    head = bytearray(SPARSE_MARK_OFFSET + 1)
    head[8:12] = b"WXRB"
    head[SPARSE_MARK_OFFSET] = ord("E")
    return head


def document(size):
    """A valid document of `size` bytes whose every byte tells its offset
    apart from its neighbours', so that a slice from the wrong place shows."""
    body = bytes((i * 31 + i // 256) % 251 for i in range(size))
    return body[:8] + b"WXRB" + body[12:]


FAULT_DOCUMENT = document(20012)


def cut(name, new_size):
    """Set-up: the document written afresh as `name`, its size asked, then
    the file cut to `new_size` bytes before the row's request."""

    @contextlib.contextmanager
    def setup(folder, run):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(FAULT_DOCUMENT)
        problems = run(Case("the size before the cut", {"PATH_TRANSLATED": "{dir}/" + name + ";size"},
                            stdout=octet(len(FAULT_DOCUMENT).to_bytes(4, "little"))))
        if not problems:
            os.truncate(path, new_size)
        yield problems

    return setup


def locked(name, folder_mode=0o755):
    """Set-up: folder `name` with a file its user may not read ("unreadable",
    write permission only) and one it may ("readable"), the folder itself of
    `folder_mode` while the row runs."""

    @contextlib.contextmanager
    def setup(folder, run):
        top = os.path.join(folder, name)
        os.mkdir(top)
        for file_name, mode in [("unreadable", 0o200), ("readable", 0o644)]:
            with open(os.path.join(top, file_name), "wb") as f:
                f.write(FAULT_DOCUMENT)
            os.chmod(os.path.join(top, file_name), mode)
        os.chmod(top, folder_mode)
        try:
            yield []
        finally:
            os.chmod(top, 0o755)

    return setup


def named_pipe(name):
    """Set-up: a named pipe `name`, with no writer, in place of a document."""

    @contextlib.contextmanager
    def setup(folder, run):
        os.mkfifo(os.path.join(folder, name))
        yield []

    return setup


def build_fault_cases(host, fixtures):
    """Faults that take more than one run or another user. Each document is
    a file of its own row, so that rows may run at once."""
    original = FAULT_DOCUMENT
    read_failure = failure(host.error("read", None))
    # A document that shrinks after its size was asked: every span that
    # follows holds only bytes that are in the file as it now is.
    cuts = [
        (15000, "bytes=14000-20011", octet(original[14000:15000]), 0),  # short body, heap buffer
        (15000, "bytes=14990-15100", octet(original[14990:15000]), 0),  # short body, work buffer
        (15000, "bytes=15000-15010", octet(b""), 0),  # at the new end
        (15000, "bytes=16000-20011", octet(b""), 0),  # past the new end
        (12, "bytes=0-20011", octet(original[:12]), 0),  # the tag alone is left
        (11, "bytes=0-20011", read_failure, FAILED),  # the tag is cut
        (5, "bytes=0-3", read_failure, FAILED),
        (0, "bytes=0-0", read_failure, FAILED),
        # And the size reply follows the cut at once.
        (0, "size", octet((0).to_bytes(4, "little")), 0),
    ]
    # Files the program's user may not read, and a folder it may not search.
    # A file without read permission is refused by its open, before the tag
    # check; its size needs no read permission. Without search permission on
    # the folder, neither open nor stat reach the file.
    eacces = lambda operation: failure(host.error(operation, "EACCES"))
    permissions = [
        ("unreadable file, bytes=0-11", "unreadable;bytes=0-11", 0o755, eacces("open"), FAILED),
        ("unreadable file, bytes=0-20011", "unreadable;bytes=0-20011", 0o755, eacces("open"), FAILED),
        ("unreadable file, size", "unreadable;size", 0o755, octet(len(original).to_bytes(4, "little")), 0),
        ("readable file, bytes=0-11", "readable;bytes=0-11", 0o755, octet(original[:12]), 0),
        ("a folder without search permission, span", "readable;bytes=0-11", 0o000, eacces("open"), FAILED),
        ("a folder without search permission, size", "readable;size", 0o000, eacces("stat"), FAILED),
    ]
    # A named pipe where a document should be fails at once, at its seek,
    # instead of waiting for a writer (for ever, in a responder process).
    pipe = Case("a named pipe without a writer, bytes=0-3", {"PATH_TRANSLATED": "{dir}/pipe;bytes=0-3"},
                stdout=failure(host.error("lseek", "ESPIPE")), status=FAILED, setup=named_pipe("pipe"),
                needs=("posix",))
    return [
        pipe,
        *[Case(f"cut to {new_size} bytes after its size, then {span}", {"PATH_TRANSLATED": f"{{dir}}/cut-{i};{span}"},
               stdout=reply, status=status, setup=cut(f"cut-{i}", new_size))
          for i, (new_size, span, reply, status) in enumerate(cuts)],
        *[Case(title, {"PATH_TRANSLATED": f"{{dir}}/locked-{i}/{request}"}, stdout=reply, status=status,
               setup=locked(f"locked-{i}", folder_mode), user="nobody")
          for i, (title, request, folder_mode, reply, status) in enumerate(permissions)],
    ]


TABLES = {"blackbox": build_cases, "faults": build_fault_cases}
