#!/usr/bin/env bash
# Export and import round-trip: export only reads (every item's value and
# every device's state are as before), export -> import -> export gives the
# same file twice in a row, every setting is exported with its action (the
# VRM rows too), a reset board gets them all back with none failing, and a
# file with any bad entry changes nothing.
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
board=$work/b
bc init >/dev/null

# The board's devices without the logs of reads (SMBus transfers, SMU
# requests), which every load of the plug-in adds to; the logs of writes stay.
devices() {
  bc show | python3 -c '
import json, sys
def strip(x):
    if isinstance(x, dict):
        return {k: strip(v) for k, v in x.items() if k not in ("transfers", "requests")}
    return x
print(json.dumps(strip(json.load(sys.stdin)), indent=1, sort_keys=True))'
}
values() { tw list --json | python3 -c 'import json,sys; [print(i["id"], i["status"], i["value"]) for i in json.load(sys.stdin)]'; }
tw list >/dev/null
devices >"$work/devices.0"; values >"$work/values.0"
tw export "$work/r1.json" >/dev/null || fail "export on a fresh board"
devices >"$work/devices.1"; values >"$work/values.1"
diff "$work/devices.0" "$work/devices.1" >"$work/devices.diff" || fail "export changed the board: $(head -40 "$work/devices.diff")"
diff "$work/values.0" "$work/values.1" >"$work/values.diff" || fail "export changed items: $(cat "$work/values.diff")"
for round in 2 3; do
  out=$(tw import "$work/r$((round - 1)).json") || fail "import of export $((round - 1)): $out"
  tw export "$work/r$round.json" >/dev/null || fail "export $round"
  cmp -s "$work/r$((round - 1)).json" "$work/r$round.json" \
    || fail "export $round differs: $(diff "$work/r$((round - 1)).json" "$work/r$round.json")"
done
tw export - 2>"$work/summary" | cmp -s - "$work/r3.json" || fail "export - is not the file"
grep -q "settings saved to standard output" "$work/summary" || fail "export - summary: $(cat "$work/summary")"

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
# The S0 lighting byte holds two settings; the item exports one. An import
# sets it again without a get first and keeps the other one (state 3: value
# 0 with its companion on).
led=EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
bc variable set SetupLedData --guid $led --offset 3 --width 1 --value 0 >/dev/null || fail "LUMO WDL off"
bc variable set SetupLedData --guid $led --offset 4 --width 1 --value 3 >/dev/null || fail "S0 state 3"
tw export "$work/led.json" >/dev/null && tw import "$work/led.json" >/dev/null || fail "led round trip"
[ "$(bc variable show SetupLedData --guid $led --offset 4 --width 1)" = 0x03 ] \
  || fail "import changed the S0 lighting byte: $(bc variable show SetupLedData --guid $led --offset 4 --width 1)"
echo "export/import: ok"
