#!/usr/bin/env bash
# tweakctl with the automatic-overclocking, power and VRM groups: the list in
# chain order with their descriptor words, token blocks exchanged from a token
# file, and a wrong token refused.
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
bc init >/dev/null

tw list --json > "$board/list.json"
python3 - "$board/list.json" <<'PY'
import json, sys
items = json.load(open(sys.argv[1]))
ids = [int(it["id"], 16) for it in items]
def group(g): return [it for it in items if int(it["id"], 16) >> 24 == g]
assert [int(i["id"], 16) for i in group(0x09)] == [0x0908F000, 0x0906F001, 0x0906F002]
assert [int(i["id"], 16) for i in group(0x0B)] == [0x0B0600A0, 0x0B060025, 0x0B060010, 0x0B060023, 0x0B060001,
    0x0B06004F, 0x0B06F025, 0x0B060050, 0x0B060060, 0x0B060061, 0x0B060062, 0x0B060063]
assert [int(i["id"], 16) for i in group(0x0E)] == [0x0E0600A0, 0x0E080020, 0x0E070022, 0x0E010025, 0x0E070023,
    0x0E080024, 0x0E080026, 0x0E080027, 0x0E070082, 0x0E010085, 0x0E080086, 0x0E080087, 0x0E0B0013]
# groups follow each other in load order, the private objects are not there
starts = [ids.index(x) for x in (0x0908F000, 0x0B0600A0, 0x0E0600A0)]
assert starts == sorted(starts) and not any((i >> 8) & 0xFFFF == 0x00FF for i in ids if i >> 24 == 0x0B)
mode = group(0x09)[0]
assert mode["name"] == "Kavi Overclocking New" and mode["flags"] == 0x01000000 and mode["count"] == 6
assert mode["options"] == ["Auto", "Manual", None, "Profile", None, "Memory EPP"], mode["options"]
limit = [i for i in group(0x0B) if i["name"] == "PPT Limit[W]"][0]
assert limit["flags"] == 0x08000000 and limit["count"] == 1001 and limit["step"] == 1
freq = [i for i in group(0x0E) if i["name"] == "Fixed CPU Switching Frequency"][0]
assert freq["minimum"] == 30 and freq["step"] == 5 and freq["count"] == 8
assert [i["name"] for i in group(0x0E)].count("Manual Adjustment") == 2
PY

# The board's token, as its owner would keep it: a file only they can read.
token="$board/token.bin"
"$dist/boardctl" --board "$board" token export "$token" >/dev/null

out=$(tw set "Kavi Overclocking New" auto --store --token-file "$token" --payload "1")
[ "$(head -1 <<<"$out")" = "Kavi Overclocking New: Auto (stored for the next boot)" ] || { echo "$out"; exit 1; }
out=$(tw get "Kavi Overclocking New" --token-file "$token" --payload "0")
grep -q '^1 .*Manual.*(STS_OK)' <<<"$out" || { echo "$out"; exit 1; }
grep -q '^block 0x00000001 0xFFFFFFFF' <<<"$out" || { echo "$out"; exit 1; }
out=$(tw get "Get XMP Capability New" --token-file "$token" --payload "0")
grep -q '^block 0x0000000[01] 0xFFFFFFFF' <<<"$out" || { echo "$out"; exit 1; }

# Without room for the answer (the token and the terminator only) the block is
# refused before the token is checked.
out=$(tw get "Kavi Overclocking New" --token-file "$token" --block-size 268 || true)
grep -q 'STS_BAD_INPUT' <<<"$out" || { echo "$out"; exit 1; }

# One flipped byte: refused, and the mode stays.
wrong="$board/wrong.bin"
python3 -c '
import sys
t = bytearray(open(sys.argv[1], "rb").read()); t[100] ^= 0xFF
open(sys.argv[2], "wb").write(t)' "$token" "$wrong"
out=$(tw set "Kavi Overclocking New" Profile --store --token-file "$wrong" --payload "3" 2>&1 >/dev/null || true)
grep -q 'refused Profile: STS_INVALID_API_TOKEN (nothing was stored)' <<<"$out" || { echo "$out"; exit 1; }
out=$(tw get "Kavi Overclocking New" --token-file "$wrong" --payload "0" || true)
grep -q 'STS_INVALID_API_TOKEN' <<<"$out" || { echo "$out"; exit 1; }
out=$(tw get "Kavi Overclocking New" --token-file "$token" --payload "0")
grep -q '^1 .*Manual' <<<"$out" || { echo "$out"; exit 1; }
# Every tool reads a token file alike: a folder or a device under the name is
# an error naming it, before the service listens or an item is asked.
for bad in "$board" /dev/null; do
  rc=0; out=$(timeout 30 "$dist/tweakctl" --board "$board" serve --listen 127.0.0.1:0 --token-file "$bad" \
    </dev/null 2>&1) || rc=$?
  { [ $rc != 0 ] && [ $rc != 124 ] && grep -q "cannot read the token file: $bad" <<<"$out"; } ||
    { echo "serve --token-file $bad: exit $rc: $out"; exit 1; }
  rc=0; out=$(tw get "Kavi Overclocking New" --token-file "$bad" --payload "0" 2>&1) || rc=$?
  { [ $rc != 0 ] && grep -q "cannot read the token file: $bad" <<<"$out"; } ||
    { echo "get --token-file $bad: exit $rc: $out"; exit 1; }
done
echo "power token items ok"
