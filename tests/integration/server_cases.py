"""The table of replies a client must get over HTTP from folia.cgi behind a
real web server, and what each server does differently (FACTS): the cases
of test_server_cases.py, and of the package suite on the stock servers
(run), which prints a line a case.
"""

import contextlib
import http.client
import os
import stat
import struct

from harness import samples, servers
from harness.processes import open_descriptors, session_members, socket_inode, stat_fields, status_field, tcp_listeners
from harness.texts import USAGE, error

VARIABLES = ("PATH_TRANSLATED", "PATH_INFO", "SERVER_NAME", "SERVER_PORT", "SCRIPT_NAME", "QUERY_STRING")

# What each server does differently, as found on Debian's packages; the README
# section of each server says the same.
#   keeps_reason: the reason text of the program's Status line reaches the
#     client; where it does not, the client gets other_reason
#   query_arguments: a query without "=" is also passed as process arguments
#   host_name / host_port: SERVER_NAME and SERVER_PORT under "Host: example.org:8080"
#   bare_host_port: SERVER_PORT under "Host: example.org" (None: the real port);
#     Apache falls back to the port of its ServerName or <VirtualHost>, here none: 80
#   framing: how the replies of a size (4 bytes), of a 20,000-byte span and
#     of a failure reach the client: "length" (Content-Length), "chunked",
#     or "close" (the body ends with the connection, which the server closes)
#   added: the headers besides Content-Type and the framing's that the server
#     adds to a 200 and to a 599
#   program_only: the site answers the program's URLs alone, 404 for others
FACTS = {
    "apache": dict(keeps_reason=True, query_arguments=True, host_name="example.org", host_port="8080",
                   bare_host_port="80"),
    "lighttpd": dict(keeps_reason=False, query_arguments=False, host_name="example.org", host_port=None,
                     bare_host_port=None),
    "nginx": dict(keeps_reason=True, query_arguments=False, host_name=servers.HOST, host_port=None,
                  bare_host_port=None),
    # Caddy's Go HTTP server makes its own status line for a status it does
    # not know, and passes the program's Status line on as a header.
    "caddy": dict(keeps_reason=False, other_reason="status code 599", query_arguments=False,
                  host_name="example.org", host_port="8080", bare_host_port="80",
                  framing=dict(size="length", span="chunked", failure="length"),
                  added={200: {"server"}, 599: {"server", "status"}}),
    "haproxy": dict(keeps_reason=True, query_arguments=False, host_name="example.org", host_port=None,
                    bare_host_port=None, framing=dict(size="length", span="chunked", failure="length"),
                    added={200: set(), 599: set()}, program_only=True),
    # H2O's SERVER_NAME is the host's key in h2o.conf; it closes the
    # connection after every reply whose status is not one it knows.
    "h2o": dict(keeps_reason=True, query_arguments=False, host_name=servers.HOST, host_port=None,
                bare_host_port=None, framing=dict(size="chunked", span="chunked", failure="close"),
                added={200: {"server", "connection"}, 599: {"server", "connection"}}),
}



class Site:
    """A running server and where the samples sit under its document root."""

    def __init__(self, server, facts, docs_url, docs_folder, program_seen):
        self.server = server
        self.facts = facts
        self.docs_url = docs_url          # URL path of the samples folder below the program
        self.docs_folder = docs_folder    # the same folder in the file system
        self.program_seen = program_seen  # the program's path as the server runs it

    def target(self, rest):
        return servers.SCRIPT_NAME + self.docs_url + rest

    def link_line(self, name, port, path):
        port_part = "" if port == "80" else f":{port}"
        return f"http://{name}{port_part}{servers.SCRIPT_NAME}{path}\n".encode()


def link_document(url_line):
    return b"[folia] ZQNA\n" + url_line


def failure(site, message):
    """The failure reply: status 599 with the message as reason text (where
    the server keeps it) and in the body."""
    reason = f"CGI Error - [{message}]" if site.facts["keeps_reason"] else site.facts.get("other_reason", "")
    return dict(status=599, reason=reason, type="text/plain", body=f"folia.cgi: {message}\n".encode())


def octets(data):
    return dict(status=200, type="application/octet-stream", body=data)


def size_body(data):
    return struct.pack("<I", len(data))


def listing(site, query, values):
    arguments = [site.program_seen]
    if site.facts["query_arguments"] and "=" not in query:
        arguments.append(query)
    lines = ["--- Debug mode ---",
             f"argc = {len(arguments)}, argv = {', '.join(arguments)}",
             # The program's folder, unless the site's facts name the folder
             # its process manager starts it in.
             f"Current Directory = {site.facts.get('directory', os.path.dirname(site.program_seen))}",
             ""]
    lines += [f"{name:<15} = {values[name]}" for name in VARIABLES]
    return ("\n".join(lines) + "\n\n\n").encode()


def cases(site):
    """(title, request target, request headers, expected reply) for one site."""
    guide = samples.SAMPLES["docs/guide"]
    notes = samples.SAMPLES["docs/notes"]
    stored_link = samples.SAMPLES["docs/link"]
    readme = samples.SAMPLES["docs/readme.txt"]
    port = str(site.server.port)
    here = servers.HOST
    b = samples.BOUNDARY
    docs = site.docs_url
    facts = site.facts
    quillmark = "application/quillmark"
    host_port = facts["host_port"] or port
    debug_values = {
        "PATH_TRANSLATED": site.docs_folder + "/docs/guide;bytes=0-3",
        "PATH_INFO": docs + "/docs/guide;bytes=0-3",
        "SERVER_NAME": here, "SERVER_PORT": port, "SCRIPT_NAME": servers.SCRIPT_NAME,
        "QUERY_STRING": "a=1",
    }
    return [
        ("link document", site.target("/docs/guide"), {},
         dict(status=200, type=quillmark, body=link_document(site.link_line(here, port, docs + "/docs/guide")))),
        ("link document moves a leading @ segment to the end",
         servers.SCRIPT_NAME + "/@anna" + docs + "/docs/guide", {},
         dict(status=200, type=quillmark, body=link_document(site.link_line(here, port, docs + "/docs/guide@anna")))),
        ("link document under a client's Host header", site.target("/docs/guide"), {"Host": "example.org:8080"},
         dict(status=200, type=quillmark,
              body=link_document(site.link_line(facts["host_name"], host_port, docs + "/docs/guide")))),
        ("link document under a Host header without a port", site.target("/docs/guide"), {"Host": "example.org"},
         dict(status=200, type=quillmark,
              body=link_document(site.link_line(facts["host_name"], facts["bare_host_port"] or port,
                                                docs + "/docs/guide")))),
        ("size", site.target("/docs/guide;size"), {}, octets(size_body(guide))),
        ("size with %3B for the ;", site.target("/docs/guide%3Bsize"), {}, octets(size_body(guide))),
        ("size of a file that is no document", site.target("/docs/readme.txt;size"), {}, octets(size_body(readme))),
        ("span of the type tag", site.target("/docs/guide;bytes=8-11"), {}, octets(b"WXRB")),
        ("span of NUL, CR and LF across offset 8192", site.target(f"/docs/guide;bytes={b - 4}-{b + 3}"), {},
         octets(guide[b - 4:b + 4])),
        ("the same span with %3B for the ;", site.target(f"/docs/guide%3Bbytes={b - 4}-{b + 3}"), {},
         octets(guide[b - 4:b + 4])),
        ("span filling the work buffer", site.target(f"/docs/guide;bytes=0-{b - 1}"), {}, octets(guide[:b])),
        ("span one byte longer, from the heap", site.target(f"/docs/guide;bytes=0-{b}"), {}, octets(guide[:b + 1])),
        ("span of the whole file", site.target(f"/docs/guide;bytes=0-{len(guide) - 1}"), {}, octets(guide)),
        ("span past the end stops at the end", site.target("/docs/guide;bytes=19990-30000"), {},
         octets(guide[19990:])),
        ("span starting past the end is empty", site.target("/docs/guide;bytes=30000-30010"), {}, octets(b"")),
        ("span of a ZQN2 document", site.target("/docs/notes;bytes=0-299"), {}, octets(notes)),
        ("span of a stored link document", site.target("/docs/link;bytes=0-12"), {}, octets(stored_link[:13])),
        ("usage failure without an extra path", servers.SCRIPT_NAME, {}, failure(site, USAGE)),
        ("open failure", site.target("/docs/missing;bytes=0-3"), {}, failure(site, error("open", "ENOENT"))),
        ("stat failure", site.target("/docs/missing;size"), {}, failure(site, error("stat", "ENOENT"))),
        ("not a document", site.target("/docs/readme.txt;bytes=0-3"), {}, failure(site, "not a Lamina file")),
        ("invalid length", site.target("/docs/guide;bytes=10-9"), {}, failure(site, "invalid length")),
        ("invalid request", site.target("/docs/guide;bytes=a-b"), {}, failure(site, "invalid request")),
        ("invalid request with %3B for the ;", site.target("/docs/guide%3BSIZE"), {},
         failure(site, "invalid request")),
        ("debug listing alone for a request with a suffix", site.target("/docs/guide;bytes=0-3?a=1"), {},
         dict(status=200, type="text/plain", body=listing(site, "a=1", debug_values))),
        ("debug listing, then the link document", site.target("/docs/guide?x"), {},
         dict(status=200, type="text/plain",
              body=listing(site, "x", dict(debug_values, PATH_TRANSLATED=site.docs_folder + "/docs/guide",
                                                PATH_INFO=docs + "/docs/guide", QUERY_STRING="x"))
              + b"Content-type: application/quillmark\n\n"
              + link_document(site.link_line(here, port, docs + "/docs/guide")))),
    ]


def reply_faults(site, target, headers, expected):
    """How the reply to GET `target` differs from `expected`."""
    reply = site.server.get(target, headers)
    faults = []
    if reply.status != expected["status"]:
        faults.append(f"status {reply.status}, expected {expected['status']}")
    if "reason" in expected and reply.reason != expected["reason"]:
        faults.append(f"reason {reply.reason!r}, expected {expected['reason']!r}")
    if reply.headers.get("content-type") != expected["type"]:
        faults.append(f"content-type {reply.headers.get('content-type')!r}, expected {expected['type']!r}")
    if "content-length" in reply.headers and int(reply.headers["content-length"]) != len(reply.body):
        faults.append(f"content-length {reply.headers['content-length']} for {len(reply.body)} bytes")
    if reply.body != expected["body"]:
        faults.append(f"body {reply.body[:200]!r}{'...' if len(reply.body) > 200 else ''} "
                      f"({len(reply.body)} bytes), expected {expected['body'][:200]!r} "
                      f"({len(expected['body'])} bytes)")
    return faults


def check(site, title, target, headers, expected):
    """Reports one case as the package suite prints it; whether it passed."""
    faults = reply_faults(site, target, headers, expected)
    print(f"{'ok  ' if not faults else 'FAIL'} {site.server.name}: {title}: GET {target}")
    for fault in faults:
        print(f"       {fault}")
    return not faults


def record(site):
    """What the server set for the six variables on one real request, read
    back from the debug listing."""
    target = site.target("/docs/guide;size?x=1")
    body = site.server.get(target).body.decode(errors="replace")
    print(f"{site.server.name} set, for GET {target}:")
    for line in body.splitlines():
        if line.split(" ", 1)[0] in VARIABLES:
            print(f"    {line}")


def framing_faults(site):
    """How the server frames a small reply, a large one and a failure, and
    the headers it adds to them, against the site's facts."""
    faults = []
    requests = {"size": site.target("/docs/guide;size"), "span": site.target("/docs/guide;bytes=0-19999"),
                "failure": site.target("/docs/missing;size")}
    for kind, target in requests.items():
        connection = http.client.HTTPConnection(servers.HOST, site.server.port, timeout=servers.REQUEST_SECONDS)
        try:
            connection.request("GET", target, headers={"Accept-Encoding": "identity"})
            response = connection.getresponse()
            response.read()
            names = {name.lower() for name, _ in response.getheaders()}
        finally:
            connection.close()
        seen = ("chunked" if "transfer-encoding" in names else "length" if "content-length" in names
                else "close" if response.will_close else "none")
        if seen != site.facts["framing"][kind]:
            faults.append(f"{kind}: framed by {seen}, expected {site.facts['framing'][kind]}")
        added = names - {"content-type", "date", "transfer-encoding", "content-length"}
        if added != site.facts["added"][response.status]:
            faults.append(f"{kind} ({response.status}): added {sorted(added)}, "
                          f"expected {sorted(site.facts['added'][response.status])}")
    return faults


FRAMING = "replies framed, and headers added, as written down"
# (title, target) of the URLs a site that answers the program's URLs alone
# does not serve.
NOT_SERVED = [("a document's own URL is not served", "/docs/guide"),
              ("nor a name that begins with the program's", servers.SCRIPT_NAME + "x/docs/guide")]
NOT_FOUND = dict(status=404, type="text/plain", body=b"not found\n")


def framing(site):
    faults = framing_faults(site)
    print(f"{'ok  ' if not faults else 'FAIL'} {site.server.name}: {FRAMING}")
    for fault in faults:
        print(f"       {fault}")
    return not faults


def run(site):
    """The table against `site`, printed a line a case, as the package suite
    runs it on the stock servers; 1 when a case failed."""
    record(site)
    results = [check(site, *case) for case in cases(site)]
    if "framing" in site.facts:
        results.append(framing(site))
    if site.facts.get("program_only"):
        results += [check(site, title, target, {}, NOT_FOUND) for title, target in NOT_SERVED]
    failed = results.count(False)
    print(f"{site.server.name} ({site.server.mode}): {len(results) - failed} passed, {failed} failed")
    if failed:
        print(site.server.log_text())
    return 1 if failed else 0


DEBIAN_LIGHTTPD_CGI = "/etc/lighttpd/conf-available/10-cgi.conf"


def lighttpd_beside_debian_cgi(docroot, program, mode):
    """Debian's own 10-cgi.conf reaches /cgi-bin/ through an alias, under
    which PATH_TRANSLATED is the alias target + PATH_INFO: check that this is
    still so (or the snippets' empty alias.url, and the README's warning, are
    out of date), and that each snippet, enabled beside it, keeps
    PATH_TRANSLATED the document root + PATH_INFO."""
    if not os.path.exists(DEBIAN_LIGHTTPD_CGI):
        print(f"note: no {DEBIAN_LIGHTTPD_CGI}; lighttpd beside it is not checked")
        return True
    with open(DEBIAN_LIGHTTPD_CGI) as f:
        stock = f.read()
    results = []
    variants = [("the snippet", stock + "\n" + servers.deploy_snippet("lighttpd", mode))]
    if mode == "cgi":
        variants.insert(0, ("no snippet", stock))
    for name, lines in variants:
        with servers.start("lighttpd", docroot, program, snippet=lines, mode=mode) as server:
            if name == "no snippet":
                cgi_bin = os.path.join(server.folder, "cgi-bin")
                site = Site(server, FACTS["lighttpd"], "", docroot, os.path.join(cgi_bin, "folia.cgi"))
                base, what = cgi_bin, "the alias target + PATH_INFO"
                size = ("a size fails", failure(site, error("stat", "ENOENT")))
            else:
                link = os.path.join(docroot, "cgi-bin", "folia.cgi")
                seen = link if mode == "cgi" else server.program
                site = Site(server, FACTS["lighttpd"], "", docroot, seen)
                base, what = docroot, "the document root + PATH_INFO"
                size = ("a size", octets(size_body(samples.SAMPLES["docs/guide"])))
            values = {"PATH_TRANSLATED": base + "/docs/guide;size", "PATH_INFO": "/docs/guide;size",
                      "SERVER_NAME": servers.HOST, "SERVER_PORT": str(server.port),
                      "SCRIPT_NAME": servers.SCRIPT_NAME, "QUERY_STRING": "a=1"}
            results += [
                check(site, f"beside Debian's 10-cgi.conf with {name}, PATH_TRANSLATED is {what}",
                      site.target("/docs/guide;size?a=1"), {},
                      dict(status=200, type="text/plain", body=listing(site, "a=1", values))),
                check(site, f"beside Debian's 10-cgi.conf with {name}, {size[0]}", site.target("/docs/guide;size"),
                      {}, size[1]),
            ]
    return all(results)


def apache_beside_cgi_configuration(docroot, program):
    """Both Apache configurations enabled at once (a2enconf takes both):
    in either order the FastCGI one answers, its <LocationMatch> handler
    taking the URL from the CGI one's ScriptAlias. Told apart by the debug
    listing: a CGI run gets a query without "=" as its argument too."""
    cgi, fastcgi = servers.deploy_snippet("apache", "cgi"), servers.deploy_snippet("apache", "fastcgi")
    results = []
    for order, lines in (("after", cgi + fastcgi), ("before", fastcgi + cgi)):
        with servers.start("apache", docroot, program, snippet=lines, mode="fastcgi") as server:
            site = Site(server, dict(FACTS["apache"], query_arguments=False), "", docroot, server.program)
            values = {"PATH_TRANSLATED": docroot + "/docs/guide;size", "PATH_INFO": "/docs/guide;size",
                      "SERVER_NAME": servers.HOST, "SERVER_PORT": str(server.port),
                      "SCRIPT_NAME": servers.SCRIPT_NAME, "QUERY_STRING": "x"}
            results.append(check(site, f"read {order} the CGI configuration, the FastCGI one answers",
                                 site.target("/docs/guide;size?x"), {},
                                 dict(status=200, type="text/plain", body=listing(site, "x", values))))
    return all(results)


def owner_name(uid):
    import pwd
    return pwd.getpwuid(uid).pw_name


def socket_problems(server):
    """The FastCGI sockets behind nginx (fcgiwrap's, or the responders') are
    unix sockets in the server's own folder, open to the server's user only
    (www-data when run as root); no process of the setup but nginx listens on
    TCP, and that only on the HTTP port."""
    problems = []
    sockets = [name for name in os.listdir(server.folder) if name.endswith(".socket")]
    if not sockets:
        problems.append(f"no FastCGI socket in {server.folder}")
    for name in sockets:
        info = os.stat(os.path.join(server.folder, name))
        if not stat.S_ISSOCK(info.st_mode) or info.st_mode & 0o777 != 0o660:
            problems.append(f"{name}: mode {info.st_mode & 0o777:o}, not a socket of mode 660")
        if servers.is_root() and owner_name(info.st_uid) != servers.RUN_USER:
            problems.append(f"{name} belongs to {owner_name(info.st_uid)}, not {servers.RUN_USER}")
    listeners = tcp_listeners()
    for session in server.sessions:
        for pid in session_members(session):
            # A process that ends while it is looked at has nothing to say.
            with contextlib.suppress(OSError, AttributeError):
                comm = stat_fields(pid).comm
                for target in open_descriptors(pid).values():
                    inode = socket_inode(target)
                    if inode in listeners and (comm != "nginx" or listeners[inode] != server.port):
                        problems.append(f"{comm} ({pid}) listens on TCP port {listeners[inode]}")
                if comm != "nginx" and servers.is_root():
                    uid = status_field(pid, "Uid")
                    if owner_name(uid) != servers.RUN_USER:
                        problems.append(f"{comm} ({pid}) runs as {owner_name(uid)}, not {servers.RUN_USER}")
    return problems
