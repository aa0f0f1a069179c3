#!/usr/bin/env python3
"""Reads the version resource (VS_VERSIONINFO) of a PE file.

Prints one JSON object: the fixed part's numbers (FileVersion, ProductVersion
as "a.b.c.d", FileType) and every string of the StringFileInfo tables.
"""
import json
import struct
import sys

RT_VERSION = 16


def sections(pe):
    pe_off = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe[pe_off:pe_off + 4] != b"PE\0\0":
        raise SystemExit("not a PE file")
    count = struct.unpack_from("<H", pe, pe_off + 6)[0]
    opt_size = struct.unpack_from("<H", pe, pe_off + 20)[0]
    table = pe_off + 24 + opt_size
    out = []
    for i in range(count):
        name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        out.append((name.rstrip(b"\0").decode(), rva, max(vsize, rawsize), rawptr))
    return out


def rva_to_offset(secs, rva):
    for _, start, size, raw in secs:
        if start <= rva < start + size:
            return raw + rva - start
    raise SystemExit("address 0x%x in no section" % rva)


def directory_entries(pe, base, offset):
    named, ids = struct.unpack_from("<HH", pe, base + offset + 12)
    for i in range(named + ids):
        ident, target = struct.unpack_from("<II", pe, base + offset + 16 + 8 * i)
        yield ident, target


def version_blob(pe):
    secs = sections(pe)
    rsrc = [s for s in secs if s[0] == ".rsrc"]
    if not rsrc:
        raise SystemExit("no resource section")
    base = rsrc[0][3]
    for ident, target in directory_entries(pe, base, 0):
        if ident != RT_VERSION or not target & 0x80000000:
            continue
        node = target & 0x7FFFFFFF
        # Name level, then language level, then the data entry.
        while True:
            entries = list(directory_entries(pe, base, node))
            if not entries:
                break
            target = entries[0][1]
            if target & 0x80000000:
                node = target & 0x7FFFFFFF
                continue
            rva, size = struct.unpack_from("<II", pe, base + target)
            start = rva_to_offset(secs, rva)
            return pe[start:start + size]
    raise SystemExit("no version resource")


def align4(n):
    return (n + 3) & ~3


def parse_block(blob, pos):
    """One block: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, pos)
    end = pos + length
    key_start = pos + 6
    key_end = key_start
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[key_start:key_end].decode("utf-16-le")
    value_pos = align4(key_end + 2)
    if kind == 1:  # text: value_length counts characters
        raw = blob[value_pos:value_pos + 2 * value_length]
        value = raw.decode("utf-16-le").rstrip("\0")
        value_end = value_pos + 2 * value_length
    else:
        value = blob[value_pos:value_pos + value_length]
        value_end = value_pos + value_length
    children = []
    child = align4(value_end)
    while child < end:
        block = parse_block(blob, child)
        children.append(block)
        child = align4(block[3])
    return key, value, children, end


def main():
    pe = open(sys.argv[1], "rb").read()
    key, fixed, children, _ = parse_block(version_blob(pe), 0)
    if key != "VS_VERSION_INFO":
        raise SystemExit("version resource named %r" % key)
    words = struct.unpack_from("<13I", fixed)
    if words[0] != 0xFEEF04BD:
        raise SystemExit("no VS_FIXEDFILEINFO signature")

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    out = {"FixedFileVersion": dotted(words[2], words[3]),
           "FixedProductVersion": dotted(words[4], words[5]),
           "FileType": words[9]}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[2]:
                for key, value, _, _ in table[2]:
                    out[key] = value
    print(json.dumps(out, sort_keys=True))


main()
