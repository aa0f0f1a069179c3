#!/usr/bin/env python3
"""Judges the plug-in's smoke run in the emulator from the guest's console.

- tweakctl list ends with exit 0 and lists all 105 items, each with a status
  the item model defines (never the dispatcher's preset -1);
- the load ends within 30 s and every get within the fault bound of 10 s
  plus the lock's single enable wait's rounding (10.5 s in all);
- every port, physical page and MSR the driver reached is one the product's
  own sequences name (their constants are read from its sources), one the
  firmware's tables name (the FADT's PM1a event block and SMI port, the ACPI
  tables), or the pool;
- a set without a terminal is refused (exit 4) and reaches nothing that a
  get of the same item does not (the set reads the item first, to show the
  old value beside the new).
Nothing is compared with the virtual board's values.

    smoke_check.py CONSOLE SOURCE_DIR
"""
import collections
import json
import pathlib
import re
import sys

console = open(sys.argv[1], errors="replace").read().replace("\r", "")
source = pathlib.Path(sys.argv[2])
failed = 0


def check(ok, name, text):
    global failed
    print(("ok " if ok else "FAIL ") + name + ": " + text)
    failed += 0 if ok else 1


def part(name):
    m = re.search(r"^smoke: begin " + re.escape(name) + r"\n(.*?)^smoke: end " + re.escape(name) + r"$", console,
                  re.S | re.M)
    return m.group(1) if m else ""


# The product's constants, by name.
constants = {}
for path in list(source.glob("plugin/**/*.h")) + list(source.glob("plugin/**/*.cpp")) + list(source.glob("common/*.h")):
    for name, value in re.findall(r"constexpr u(?:16|32) ([A-Z0-9_]+) = (0x[0-9A-Fa-f]+);", path.read_text()):
        constants[name] = int(value, 16)

# Ports: the single ports the sequences name, the SMBus hosts' register
# blocks and the hardware monitor's window, and what the FADT gives.
ports = {constants[n] for n in ("CMOS_INDEX_PORT", "CMOS_DATA_PORT", "CMOS_UPPER_INDEX_PORT", "CMOS_UPPER_DATA_PORT",
                                "EC1_DATA_PORT", "EC1_COMMAND_PORT", "EC2_DATA_PORT", "EC2_COMMAND_PORT",
                                "SIO_INDEX_PORT", "SIO_DATA_PORT", "HWM_ADDRESS_PORT", "HWM_DATA_PORT",
                                "IO_DELAY_PORT", "SMI_TOKEN_PORT", "SMBUS1_PIN_PORT_A", "SMBUS1_PIN_PORT_B")}
for base in ("SMBUS_BASE_0", "SMBUS_BASE_1"):
    ports |= set(range(constants[base], constants[base] + 0x20))
ports |= set(range(constants["HWM_WINDOW_BASE"], constants["HWM_WINDOW_BASE"] + 0x100))
fadt = re.search(r"^note: fadt: .*PM1a_EVT_BLK 0x([0-9A-F]+), SMI_CMD 0x([0-9A-F]+)", console, re.M)
if fadt:
    pm1a, smi = int(fadt.group(1), 16), int(fadt.group(2), 16)
    ports |= {pm1a, pm1a + 2, smi}

# Physical memory: the pages of the chipset registers the sequences name,
# the configuration space behind PCI_CONFIG_BASE, the BIOS area searched for
# the RSDP, the firmware's ACPI ranges, and the pool.
ranges = []
for name, value in constants.items():
    if name.startswith(("FCH_", "FAN_MODE_GPIO_")):
        ranges.append((value & ~0xFFF, (value & ~0xFFF) + 0x1000 + (0x400 if "GPIO_BANK" in name else 0), name))
ranges.append((constants["PCI_CONFIG_BASE"], constants["PCI_CONFIG_BASE"] + (256 << 20), "PCI_CONFIG_BASE"))
ranges.append((0xE0000, 0x100000, "the RSDP search area"))
ranges.append((0x10000000, 0x10200000, "the pool"))
for start, end, what in re.findall(r"([0-9a-f]+)-([0-9a-f]+) : (ACPI[^\n]*)", part("iomem.txt")):
    ranges.append((int(start, 16), int(end, 16) + 1, what))
# The tables the firmware names, as the probe found them (the product maps a
# whole root table of 256 entries, whatever its length).
for name, address in re.findall(r"\b(RSDT|FADT|FACS|DSDT) (0x[0-9A-F]+)", console):
    size = re.search(r"acpi\.dsdt: (\d+) bytes", console) if name == "DSDT" else None
    ranges.append((int(address, 16), int(address, 16) + max(int(size.group(1)) if size else 0, 0x1000), name))
msrs = {v for n, v in constants.items() if n.startswith("MSR_")}

# tweakctl list
m = re.search(r"^smoke: tweakctl list exit (\d+), from ([0-9.]+) s to ([0-9.]+) s", console, re.M)
try:
    items = json.loads(part("list.json"))
except ValueError:
    items = []
statuses = collections.Counter(i["status"] for i in items)
histogram = " ".join(f"{s:X}:{n}" for s, n in sorted(statuses.items()))
check(m is not None and m.group(1) == "0" and len(items) == 105 and 0xFFFFFFFF not in statuses, "smoke.list",
      f"exit {m.group(1) if m else '?'}, {len(items)} items in "
      f"{float(m.group(3)) - float(m.group(2)) if m else 0:.1f} s, statuses {histogram}")

# Times
times = part("times.txt")
load = re.search(r"^load ([0-9.]+)", times, re.M)
gets = [(i, int(s, 16), float(t)) for i, s, t in re.findall(r"^get ([0-9A-F]+) ([0-9A-F]+) ([0-9.]+)", times, re.M)]
worst = max(gets, key=lambda g: g[2]) if gets else ("-", 0, 0.0)
slow = [g for g in gets if g[2] > 1.0]
check(load is not None and float(load.group(1)) <= 30.0, "smoke.load", f"the load took {load.group(1) if load else '?'} s")
check(len(gets) == 105 and worst[2] <= 10.5, "smoke.requests",
      f"{len(gets)} gets, {len(slow)} of them over 1 s, the worst {worst[2]:.3f} s ({worst[0]}), "
      f"{sum(g[2] for g in gets):.1f} s in all")

# Accesses
outside = []
counts = collections.Counter()
for line in part("access.txt").splitlines():
    f = line.split()
    if len(f) < 4:
        continue
    kind, a, b = f[0], int(f[1], 16), int(f[2], 16)
    counts[kind] += int(f[-1])
    if kind in ("in", "out", "smi") and a not in ports:
        outside.append(line)
    elif kind in ("map", "alloc") and not any(lo <= a and a + max(b, 1) <= hi for lo, hi, _ in ranges):
        outside.append(line)
    elif kind in ("rdmsr", "wrmsr") and (a not in msrs or kind == "wrmsr"):
        outside.append(line)
check(not outside and counts, "smoke.accesses",
      ", ".join(f"{k} {n}" for k, n in sorted(counts.items())) +
      (f"; outside the sequences: {outside[:5]}" if outside else "; all within the sequences and the firmware's tables"))

# The refused set
s = re.search(r"^smoke: set exit (\d+)", console, re.M)
keys = lambda text: {" ".join(l.split()[:3]) for l in text.splitlines() if l.strip()}
extra = keys(part("set.txt")) - keys(part("get.txt"))
check(s is not None and s.group(1) == "4" and "needs a yes at a terminal" in part("set.out") and not extra,
      "smoke.set", f"exit {s.group(1) if s else '?'}: {part('set.out').strip()[:160]}" +
      (f"; reached beyond a get: {sorted(extra)}" if extra else ""))

print("smoke: pass" if failed == 0 else f"smoke: {failed} failed")
sys.exit(1 if failed else 0)
