#!/usr/bin/env bash
# Group 03 as tweakctl lists it: the 24 items in chain order on the default
# board, and the words the classes build when the board is another variant.
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_32bit

listing() {  # profile -> group 03 items as JSON on stdout
    local board="$work/$1"
    "$dist/boardctl" --board "$board" init --profile "$1" >/dev/null
    "$dist/tweakctl" --board "$board" list --json
}

listing default | python3 -c '
import json, sys
items = [it for it in json.load(sys.stdin) if it["id"].startswith("0x03")]
ids = [it["id"] for it in items]
assert ids == ["0x030600A0", "0x03010011", "0x03060013", "0x0306FF01", "0x0306FF02", "0x030600F0",
               "0x03020012", "0x03020015", "0x03020032", "0x03020033", "0x0302004F", "0x03020047", "0x03020037",
               "0x030E0010", "0x030E0014", "0x030E0016", "0x030E0017", "0x030E0018", "0x030E0020", "0x030E0021",
               "0x030E0023", "0x030E0025", "0x030E0019", "0x030E001A"], ids
byid = {it["id"]: it for it in items}
bclk = byid["0x03010011"]
assert (bclk["name"], bclk["flags"], bclk["defaultValue"], bclk["minimum"], bclk["step"], bclk["count"]) == \
       ("BCLK Frequency", 0x08000000, 64, 0xFE0EA600, 625, 353), bclk
core = byid["0x03020012"]
assert (core["minimum"], core["step"], core["count"]) == (0xFEFF3CB0, 500, 101), core
assert byid["0x03060013"]["flags"] == 0x08000000 and byid["0x03060013"]["count"] == 369
'

check() {  # profile id field value
    listing "$1" | python3 -c '
import json, sys
want_id, field, want = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
item = [it for it in json.load(sys.stdin) if it["id"] == want_id][0]
assert item[field] == want, (sys.argv, item)
' "$2" "$3" "$4"
}
check oc-ec-fixed 0x03020012 minimum 0xFE013880
check oc-ec-fixed 0x03020012 count 151
check oc-ec-fixed 0x03020015 count 101
check oc-cpu-type-16 0x03020033 count 155
check default 0x03020033 count 47
check oc-extended-voltage 0x03020032 count 111
check oc-memory-10mv 0x030E0016 step 10
check oc-no-capability 0x03060013 flags 0x48000000
check oc-voltage-refused 0x03020012 flags 0x48000000
echo "group 03 listing ok"
