#!/usr/bin/env bash
# tweakctl on a fresh default board: the JSON shape of list, the general items,
# and the load's trace lines with their carriage returns.
set -euo pipefail
dist=$1; bits=$2
[ "$bits" = 32 ] || exit 0
board=$(mktemp -d); trap 'rm -rf "$board"' EXIT
tw() { "$dist/tweakctl" --board "$board" "$@"; }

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
out=$(tw set "Item flag" 1 --store || true)
[ "$out" = STS_UNSUPPORTED ]
# Whole trace first: head closing the pipe early would kill tweakctl (pipefail).
tw trace > "$board/trace.txt"
head -2 "$board/trace.txt" | od -c | grep -q '0   0   0   6   0   0   A   0  \\r  \\n'
first=$(head -1 "$board/trace.txt" | tr -d '\r')
[ "$first" = "to initialize item 000600A0" ]
if tw get "No Such Item" 2>/dev/null; then exit 1; fi
echo "tweakctl basics ok"
