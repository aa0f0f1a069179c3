#!/usr/bin/env python3
"""Checks a stripped binary's .gnu_debuglink against the debug file beside it.

Usage: debuglink.py OBJCOPY FILE. The link names the debug file (no folder) and
holds its CRC-32; the file must be in FILE's folder and match the CRC.
"""
import os
import subprocess
import sys
import tempfile
import zlib

objcopy, path = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "link")
    subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + out, path,
                    os.path.join(tmp, "copy")], check=True)
    link = open(out, "rb").read()
name = link[:link.index(b"\0")].decode()
crc = int.from_bytes(link[-4:], "little")
debug = os.path.join(os.path.dirname(path), name)
if name != os.path.basename(path) + ".debug":
    sys.exit("%s links to %r" % (path, name))
if not os.path.isfile(debug):
    sys.exit("%s: no %s beside it" % (path, name))
actual = zlib.crc32(open(debug, "rb").read()) & 0xFFFFFFFF
if actual != crc:
    sys.exit("%s: %s has CRC %08x, the link says %08x" % (path, name, actual, crc))
