"""Windows builds under Wine: a program's bits, the loader for them, and a
prefix of its own in a temporary folder with one persistent wineserver."""

import os
import shutil
import struct
import subprocess
import tempfile


def pe_bits(program):
    """32 or 64, from the machine field of a Windows program's PE header."""
    with open(program, "rb") as f:
        data = f.read(4096)
    (offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[:2] != b"MZ" or data[offset:offset + 4] != b"PE\0\0":
        raise SystemExit(f"{program} is not a Windows program")
    (machine,) = struct.unpack_from("<H", data, offset + 4)
    bits = {0x14C: 32, 0x8664: 64}.get(machine)
    if bits is None:
        raise SystemExit(f"{program}: machine {machine:#x} is neither i686 nor x86-64")
    return bits


def loader(bits):
    """The Wine loader for a program of `bits`: wine or wine64."""
    name = "wine" if bits == 32 else "wine64"
    found = shutil.which(name, path="/usr/lib/wine:" + os.environ.get("PATH", ""))
    if not found:
        raise SystemExit(f"no {name} found for a {bits}-bit program")
    return found


def path_in_windows(path):
    """`path` as a program under Wine names it: drive Z: is the POSIX root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Prefix:
    """A Wine prefix of its own for programs of `bits`, in a temporary
    folder, with one wineserver for as long as it is started, so that each
    program run costs a start of the program only, not of Wine."""

    def __init__(self, bits):
        self.bits = bits
        self.folder = None

    def environment(self):
        return {"WINEPREFIX": self.folder, "WINEDEBUG": "-all", "WINEARCH": f"win{self.bits}",
                "WINEDLLOVERRIDES": "mscoree,mshtml=", "HOME": self.folder, "PATH": os.environ.get("PATH", "")}

    def start(self, wine):
        self.folder = tempfile.mkdtemp(prefix=f"folia-wine{self.bits}-")
        env = self.environment()
        # The server stays up through idle gaps of up to two minutes, and
        # ends by itself if the suite dies before stop().
        subprocess.run(["wineserver", "-p120"], env=env, check=True, timeout=60)
        subprocess.run([wine, "wineboot", "--init"], env=env, check=True, timeout=300,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.folder is None:
            return
        env = self.environment()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None
