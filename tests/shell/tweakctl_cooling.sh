#!/usr/bin/env bash
# tweakctl on a fresh default board: groups 04, 06 and 13 in registration
# order with their descriptors, and sensor readings shown with units.
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
bc init >/dev/null

tw list --json | python3 -c '
import json, sys
items = json.load(sys.stdin)
ids = [int(it["id"], 16) for it in items]
groups = [i >> 24 for i in ids]
for g, n in ((0x04, 25), (0x06, 20), (0x13, 2)):
    assert groups.count(g) == n, (hex(g), groups.count(g))
# The three groups follow each other in chain order.
order = [g for k, g in enumerate(groups) if k == 0 or groups[k - 1] != g]
assert order.index(0x04) < order.index(0x06) < order.index(0x13), order
by = {int(it["id"], 16): it for it in items}
fan = [it for it in items if int(it["id"], 16) >> 24 == 0x04]
assert fan[0]["id"] == "0x040600A0" and fan[0]["value"] == 24 and fan[0]["flags"] == 0x40000000
assert fan[-1]["name"] == "Aeri Profile" and fan[-1]["flags"] == 0x09000000
assert by[0x040700F0]["value"] == 2
cpu = by[0x06030012]
assert cpu["name"] == "CPU" and cpu["defaultValue"] == 850 and cpu["highLimit"] == 1150 and cpu["count"] == 501
assert 400 <= cpu["value"] <= 500, cpu
assert by[0x06020080]["value"] == 12172
assert 1000 <= by[0x06040013]["value"] <= 1400 and by[0x06040013]["minimum"] == 200
assert by[0x0604005E]["minimum"] == 0
assert by[0x06040051]["flags"] == 0x20000000
assert [it["name"] for it in items if int(it["id"], 16) >> 24 == 0x13] == ["LUMO WDL", "RGB LED S0 Switch"]
'
out=$(tw list)
echo "$out" | grep -E '^0x06030012 +CPU .*45\.0 °C' >/dev/null
echo "$out" | grep -E '^0x06020080 +\+12V .*12\.1720 V' >/dev/null
echo "$out" | grep -E '^0x06040013 +CPU Fan .*1210 rpm' >/dev/null

# Readings changed on the board are what the items report next.
"$dist/boardctl" --board "$board" sensor set cpu 71 >/dev/null
"$dist/boardctl" --board "$board" sensor set cpu-fan 0 >/dev/null
tw get CPU | grep -q '^710 = 71.0 °C'
tw get 0x06040013 | grep -q '^0 = 0 rpm'
echo "tweakctl cooling ok"
