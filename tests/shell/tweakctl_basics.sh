#!/usr/bin/env bash
# tweakctl on a fresh default board: the JSON shape of list, the general items,
# and the load's trace lines with their carriage returns.
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
bc init >/dev/null

tw list >/dev/null
tw list --json | python3 -c '
import json, sys
items = json.load(sys.stdin)
keys = {"id","name","flags","defaultValue","minimum","step","count","lowLimit","highLimit","options","status","value"}
for it in items:
    assert set(it) == keys, it
    assert it["id"].startswith("0x") and len(it["id"]) == 10, it["id"]
    for k in keys - {"id","name","options"}:
        assert isinstance(it[k], int) and 0 <= it[k] <= 0xFFFFFFFF, (k, it[k])
general = [it for it in items if it["id"].startswith("0x000")]
assert [g["id"] for g in general] == ["0x000600A0","0x00060001","0x00060008","0x00060009","0x00070005","0x0006000C"], general
flag = general[1]
assert flag["name"] == "Item flag" and flag["value"] == 0x40 and flag["status"] == 1 and flag["flags"] == 0x40000000
cpu = general[4]
assert cpu["name"] == "New CPU Installed" and cpu["step"] == 1 and cpu["count"] == 2
assert general[0]["name"] is None and general[0]["options"] is None
'
tw get 0x00060001 | grep -q '^64 '
tw get "Item flag" --json | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["value"]==64 and j["status"]==1'
# "quantity" is a number in the item's unit, or null, as tweakctl serve answers it.
tw get "BCLK Frequency" --json | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["quantity"]==100.0 and j["text"]=="100.0000 MHz", j'
tw get "VRM Spread Spectrum" --json | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["quantity"] is None and j["text"]=="On", j'
out=$(tw set "Item flag" 1 --store 2>&1 >/dev/null || true)
[ "$(tail -1 <<<"$out")" = "tweakctl: Item flag refused 1: STS_UNSUPPORTED (nothing was stored)" ]
# Whole trace first: head closing the pipe early would kill tweakctl (pipefail).
tw trace > "$board/trace.txt"
head -2 "$board/trace.txt" | od -c | grep -q '0   0   0   6   0   0   A   0  \\r  \\n'
first=$(head -1 "$board/trace.txt" | tr -d '\r')
[ "$first" = "to initialize item 000600A0" ]
if tw get "No Such Item" 2>/dev/null; then exit 1; fi
# The list's filters.
names() { python3 -c 'import json,sys; print("\n".join(str(x["name"]) for x in json.load(sys.stdin)))'; }
voltages=$(tw list --kind voltage --json 2>/dev/null | names)
grep -qx "CPU Core Voltage" <<<"$voltages" && ! grep -qx "BCLK Frequency" <<<"$voltages"
settings=$(tw list --flag setting --json 2>/dev/null | names)
grep -qx "BCLK Frequency" <<<"$settings" && ! grep -qx "CPU" <<<"$settings"
[ "$(tw list --group 06 --json 2>/dev/null | names | wc -l)" -eq 20 ]
# export and import: the setting items saved with id, name and value, set again,
# and each one that failed named with its status (exit status 1 then).
tw export "$board/settings.json" | grep -q 'settings saved to'
python3 - "$board/settings.json" <<'EOF'
import json, sys
j = json.load(open(sys.argv[1]))
s = j["settings"]
assert s and all(set(x) == {"id", "name", "value", "quantity", "action"} for x in s), s[:2]
next(x for x in s if x["name"] == "BCLK Frequency")["value"] = 65
json.dump(j, open(sys.argv[1], "w"))
EOF
# Every exported item takes its value back: none fails.
tw import "$board/settings.json" --apply >"$board/import.txt" 2>&1
grep -Eq '^[0-9]+ settings set, 0 failed$' "$board/import.txt"
tw get "BCLK Frequency" | grep -q '^65 '
echo "tweakctl basics ok"
