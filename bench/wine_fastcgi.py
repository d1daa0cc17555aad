#!/usr/bin/env python3
"""The Windows builds' two ways of answering under Wine, side by side: the
CGI program started for each request (as IIS's CGI module starts it), and
the FastCGI application answering on one kept connection of its named pipe
(as IIS's FastCGI module talks to it), through tests/windows/pipe_host.exe,
which times its own requests so that none of this harness's costs count.

    PYTHONPATH=tests bench/wine_fastcgi.py --tree build-tests/windows-x86_64 [--cgi 200] [--fastcgi 20000]

Prints requests a second for a size reply and a span of 8 KiB each way, and
their ratio. Run it with the machine otherwise quiet.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from harness import fastcgi_client as fcgi
from harness import samples
from harness import wine
from harness.pipe_host import PipeHost


def request_variables(folder, suffix):
    return {"PATH_TRANSLATED": wine.path_in_windows(os.path.join(folder, "guide")) + suffix,
            "PATH_INFO": "/docs/guide" + suffix, "SERVER_NAME": "example.org", "SERVER_PORT": "8080",
            "SCRIPT_NAME": "/cgi-bin/folia.cgi"}


def cgi_rate(loader, program, prefix, env, count):
    """Requests a second of the CGI program started for each."""
    started = time.monotonic()
    for _ in range(count):
        subprocess.run([loader, program], env={**prefix.environment(), **env}, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return count / (time.monotonic() - started)


def fastcgi_rate(host, env, count):
    """Requests a second on one kept connection, as pipe_host.exe times them."""
    data = fcgi.request_bytes(env, keep=True)
    with host.connect():
        microseconds = int(host.command(f"T {count} {len(data)}", data))
    return count / (microseconds / 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", required=True, help="a Windows cross tree with folia.cgi.exe and pipe_host.exe")
    parser.add_argument("--cgi", type=int, default=200, help="CGI requests of each kind (default 200)")
    parser.add_argument("--fastcgi", type=int, default=20000, help="FastCGI requests of each kind (default 20,000)")
    args = parser.parse_args()
    tree = os.path.abspath(args.tree)
    program = os.path.join(tree, "folia.cgi.exe")
    bits = wine.pe_bits(program)
    loader = wine.loader(bits)
    prefix = wine.Prefix(bits)
    with tempfile.TemporaryDirectory(prefix="folia-bench-wine-") as folder:
        with open(os.path.join(folder, "guide"), "wb") as f:
            f.write(samples.GUIDE)
        prefix.start(loader)
        host = PipeHost(loader, os.path.join(tree, "pipe_host.exe"), wine.path_in_windows(program),
                        prefix.environment(), folder)
        try:
            print(f"{bits}-bit build under {loader}, requests a second")
            print(f"{'reply':<16} {'CGI':>10} {'FastCGI':>10} {'ratio':>8}")
            for name, suffix in [("size", ";size"), ("span of 8 KiB", ";bytes=0-8191")]:
                env = request_variables(folder, suffix)
                cgi = cgi_rate(loader, wine.path_in_windows(program), prefix, env, args.cgi)
                fast = fastcgi_rate(host, env, args.fastcgi)
                print(f"{name:<16} {cgi:>10,.0f} {fast:>10,.0f} {fast / cgi:>7.0f}x", flush=True)
        finally:
            host.signal_shutdown()
            host.exit_code(30)
            host.close()
            prefix.stop()


if __name__ == "__main__":
    sys.exit(main())
