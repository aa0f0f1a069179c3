#!/usr/bin/env bash
# Export and import round-trip: every item that takes its value back is
# exported with its action (the VRM rows too), a reset board gets them all
# back with none failing, and a file with any bad entry changes nothing.
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
board=$work/b
bc init >/dev/null

tw set "CPU Load-line Calibration" "Level 3" --apply >/dev/null || fail "set LLC"
tw set 0x03020012 -0.1V --apply >/dev/null || fail "set vcore"
tw export "$work/s.json" >"$work/export.out" || fail "export"
python3 - "$work/s.json" <<'PY' || fail "export file"
import json, sys
s = {e["id"]: e for e in json.load(open(sys.argv[1]))["settings"]}
assert "0x0E080020" in s and s["0x0E080020"]["value"] == 3, "VRM row missing"
assert all(e["action"] in ("store", "apply", "store+apply") for e in s.values())
assert s["0x03020012"]["quantity"] == "-0.1000 V", s["0x03020012"]
PY
"$dist/boardctl" --board "$board" reset >/dev/null
out=$(tw import "$work/s.json") || fail "import after reset: $out"
n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["settings"]))' "$work/s.json")
[ "$out" = "$n settings set, 0 failed" ] || fail "summary: $out"
tw get "CPU Load-line Calibration" | grep -q "= Level 3" || fail "LLC not restored"
tw get 0x03020012 | grep -q "= -0.1000 V" || fail "vcore not restored"

# Bad entries: each is named, nothing is set, exit 1.
"$dist/boardctl" --board "$board" reset >/dev/null
python3 - "$work/s.json" "$work/bad.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["settings"].append({"name": "no id", "value": 1})
d["settings"].append({"id": "0x0E080020", "value": 99})
d["settings"].append({"id": "0x7FFFFFFF", "value": 0})
json.dump(d, open(sys.argv[2], "w"))
PY
err=$(tw import "$work/bad.json" 2>&1 >/dev/null); rc=$?
[ $rc = 1 ] || fail "bad file: exit $rc"
grep -q "3 bad entries; nothing was set" <<<"$err" && grep -q 'no "id"' <<<"$err" && grep -q "outside the range" <<<"$err" \
  && grep -q 'no item "0x7FFFFFFF"' <<<"$err" || fail "bad file: $err"
grep -q "json.exception" <<<"$err" && fail "exception text: $err"
tw get 0x03020012 | grep -q "= 0.0000 V" || fail "a bad file changed the board"
head -c 100 "$work/s.json" >"$work/cut.json"
err=$(tw import "$work/cut.json" 2>&1 >/dev/null); rc=$?
[ $rc = 1 ] && grep -q "is not JSON" <<<"$err" || fail "truncated file: $rc $err"
tw --json import "$work/s.json" | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["failed"]==[] and j["set"]>0' \
  || fail "import --json"

# With both SMBus hosts hung the memory PMICs give no reading: export leaves
# them out with a note instead of saving a value they never gave, so an import
# on the healthy board leaves the memory rails as they are.
"$dist/boardctl" --board "$board" reset >/dev/null
vdd=$(tw --json get "Memory VDD Voltage" | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"])')
bc fault smbus.0.hang >/dev/null && bc fault smbus.1.hang >/dev/null
tw export "$work/hung.json" >"$work/hung.out" || fail "export with the SMBus hung"
grep -q 'left out: Memory VDD Voltage (0x030E0016, no reading: STS_FAILED)' "$work/hung.out" || fail "no note: $(cat "$work/hung.out")"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["settings"]; assert not [e for e in s if e["id"].startswith("0x030E00")], s'   "$work/hung.json" || fail "a PMIC item without a reading was saved"
bc fault --clear >/dev/null
tw import "$work/hung.json" >/dev/null || fail "import of the hung export"
tw --json get "Memory VDD Voltage" | python3 -c 'import json,sys; v=json.load(sys.stdin)["value"]; assert v == int(sys.argv[1]), v' "$vdd"   || fail "Memory VDD Voltage changed by the import"
echo "export/import: ok"
