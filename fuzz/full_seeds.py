#!/usr/bin/env python3
"""Writes the full-size seeds of two fuzz targets, whose small seeds alone
leave libFuzzer trying only short inputs for minutes:

  corpus/acpi_tables/full-*   each table seed grown to the 0x2000 bytes the
                              target reads, its length field saying so (the
                              root tables with every entry filled, the DSDT
                              with its names again at its end);
  corpus/item_blocks/full-*   blocks of the 4094 bytes the target reads after
                              the item and mode bytes, for four items spread
                              over the registered ones, set and get, with and
                              without the board's token in front: 32-bit words
                              counting up, ended by 0xFFFFFFFF. Only four: a
                              mutation lands on the item and mode bytes of a
                              4 KB input once in two thousand, so the short
                              seeds must still make most of the corpus.

libFuzzer's length control stays on: with these seeds both targets reached
inputs of nearly their full length in two minutes, and -len_control=0 gained
no coverage there (it lost some for the item blocks).

Run it from anywhere: python3 fuzz/full_seeds.py (the seeds are kept in the
repository; rerun after changing this script)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = 0x2000
BLOCK = 4094


def write(folder, name, data):
    with open(os.path.join(HERE, "corpus", folder, name), "wb") as f:
        f.write(data)


def read(folder, name):
    with open(os.path.join(HERE, "corpus", folder, name), "rb") as f:
        return f.read()


def grown(seed, body_tail=b""):
    """The table (after the mode byte) with length TABLE, padded with zeros and
    ending with body_tail."""
    mode, table = seed[:1], bytearray(seed[1:])
    table[4:8] = struct.pack("<I", TABLE)
    table += bytes(TABLE - len(table) - len(body_tail)) + body_tail
    return mode + bytes(table)


def root_table(seed, width):
    mode, table = seed[:1], bytearray(seed[1:37])
    entries = seed[37:]
    table[4:8] = struct.pack("<I", TABLE)
    n = (TABLE - 36) // width
    body = (entries * (n * width // len(entries) + 1))[: n * width]
    return mode + bytes(table) + body + bytes(TABLE - 36 - len(body))


def acpi_tables():
    dsdt = read("acpi_tables", "dsdt")
    names = dsdt[1 + 36:]   # the body: the names a search looks for
    write("acpi_tables", "full-dsdt", grown(dsdt, names))
    write("acpi_tables", "full-fadt", grown(read("acpi_tables", "fadt")))
    write("acpi_tables", "full-other", grown(read("acpi_tables", "other")))
    write("acpi_tables", "full-rsdt", root_table(read("acpi_tables", "rsdt"), 4))
    write("acpi_tables", "full-xsdt", root_table(read("acpi_tables", "xsdt"), 8))


def item_blocks():
    words = b"".join(struct.pack("<I", i) for i in range(BLOCK // 4 - 1)) + b"\xff\xff\xff\xff"
    words += bytes(BLOCK - len(words))
    # mode: bit 0 set, bit 2 the board's token in front, bits 2-3 the action.
    modes = [0x05, 0x01, 0x04, 0x00]
    for n, item in enumerate(range(0, 256, 64)):
        mode = modes[n % len(modes)]
        write("item_blocks", "full-%02x-%02x" % (item, mode), bytes([item, mode]) + words)


if __name__ == "__main__":
    acpi_tables()
    item_blocks()
