#!/usr/bin/env bash
# tweakctl sensors and watch: values in units with limits and ALARM marks,
# JSON that parses, columns measured in display width (°C is one column), and
# a watch that takes the board only per sample, so that a change another tool
# makes meanwhile shows in the next sample and survives the watch.
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
board=$work/b
bc init >/dev/null

tw sensors >"$work/s.txt" || fail "sensors"
grep -q '^CPU: *+45.0 °C  (low  = *+35.0 °C, high = +115.0 °C)$' "$work/s.txt" || fail "CPU row: $(grep ^CPU: "$work/s.txt")"
grep -q ALARM "$work/s.txt" && fail "an alarm on a fresh board"
# The value column ends at one display column for every row.
python3 - "$work/s.txt" <<'PY' || fail "columns"
import sys
ends = {len(line.split("  (")[0]) for line in open(sys.argv[1], encoding="utf-8") if "  (" in line}
assert len(ends) == 1, ends
PY

# tweakctl list: the RANGE column starts at one display column in every row.
tw list --group 06 | python3 -c '
import re, sys
lines = [l.rstrip("\n") for l in sys.stdin if l.startswith("0x0603") or l.startswith("0x0602")]
starts = {list(re.finditer(r"  (?=\S)", l))[-1].end() for l in lines}
assert len(starts) == 1, starts
' || fail "list columns by display width"

bc sensor set 12v 14000 >/dev/null
tw sensors | grep -q '^+12V: .*ALARM$' || fail "no ALARM beyond the limit"
tw sensors -j | python3 -c '
import json, sys
chip = json.load(sys.stdin)["board-hwmon"]
v = chip["+12V"]
assert v["alarm"] is True and v["unit"] == "V" and abs(v["value"] - 13.993) < 0.01 and v["high"] == 13.2, v
assert chip["CPU"]["value"] == 45.0 and chip["CPU"]["unit"] == "°C" and chip["CPU"]["alarm"] is False
' || fail "sensors -j"
tw --json sensors | python3 -c 'import json,sys; json.load(sys.stdin)["board-hwmon"]["CPU Fan"]["value"] == 1210 or sys.exit(1)' || fail "--json sensors"

# watch --json: one JSON line per sample with its time; a change made while
# it runs shows in a later sample and is still there after it ends.
tw watch --json --interval 200ms --count 8 >"$work/w.ndjson" & w=$!
sleep 0.5
bc sensor set cpu 77 >/dev/null || fail "sensor set during watch"
wait $w || fail "watch"
python3 - "$work/w.ndjson" <<'PY' || fail "watch --json"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 8, len(lines)
samples = [json.loads(l) for l in lines]
for s in samples:
    assert s["timestamp"].endswith("Z") and "T" in s["timestamp"], s["timestamp"]
    assert isinstance(s["time"], float)
cpu = [next(r["value"] for r in s["sensors"] if r["name"] == "CPU") for s in samples]
assert cpu[0] == 45.0 and cpu[-1] == 77.0, cpu
PY
bc sensor list | grep -q '^cpu  *77 ' || fail "watch overwrote the change at its end"

# On a terminal the table is redrawn in place (cursor up), never cleared.
if command -v script >/dev/null; then
  script -qc "$dist/tweakctl --board $board watch --interval 100ms --count 3" /dev/null >"$work/tty.out" </dev/null
  grep -q $'\x1b\\[2J' "$work/tty.out" && fail "watch clears the screen"
  grep -q $'\x1b\\[20A' "$work/tty.out" || fail "watch does not redraw in place"
  grep -Eq '[0-9]{2}:[0-9]{2}:[0-9]{2}' "$work/tty.out" || fail "watch shows no time"
fi

# A sensor the plug-in hides is one the board does not have: the firmware's
# device status says the chassis fan header is not fitted. sensors and watch
# leave it out, as list does; list --all still shows the item.
bc variable set VornHwmDeviceStatus --guid EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 --offset 16 --width 1 --value 2 >/dev/null \
  || fail "variable set"
tw sensors | grep -q '^Chassis Fan:' && fail "sensors shows the hidden chassis fan"
tw sensors | grep -q '^CPU Fan:' || fail "sensors lost the CPU fan"
tw sensors -j | python3 -c 'import json,sys; assert "Chassis Fan" not in json.load(sys.stdin)["board-hwmon"]' \
  || fail "sensors -j shows the hidden chassis fan"
tw watch --json --count 1 | python3 -c '
import json, sys
names = [r["name"] for r in json.loads(sys.stdin.readline())["sensors"]]
assert "Chassis Fan" not in names and "CPU Fan" in names, names
' || fail "watch shows the hidden chassis fan"
tw list --all --group 06 | grep -q '^0x06040051 ' || fail "list --all lost the hidden chassis fan"
bc variable set VornHwmDeviceStatus --guid EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 --offset 16 --width 1 --value 0 >/dev/null
tw sensors | grep -q '^Chassis Fan:' || fail "the fitted chassis fan is not shown"

# -60 °C is below what the thermistor inputs report: the T Sensor's port
# reads the missing-sensor code and the DIMM input reads below -50 °C, and
# the items answer -300.0 °C, the value for an input without a sensor. That is
# no temperature: "no sensor", no ALARM and a null JSON value.
bc sensor set tsensor -60 >/dev/null && bc sensor set dimm -60 >/dev/null || fail "sensor set -60"
tw sensors >"$work/ns.txt" || fail "sensors without a sensor"
grep -q '^T Sensor: *no sensor  (low' "$work/ns.txt" || fail "missing T Sensor: $(grep '^T Sensor' "$work/ns.txt")"
grep -q '^DIMM Thermistor: *no sensor  (low' "$work/ns.txt" || fail "missing DIMM: $(grep '^DIMM' "$work/ns.txt")"
grep -E '^(T Sensor|DIMM Thermistor):.*ALARM' "$work/ns.txt" && fail "an alarm for a missing sensor"
tw sensors -j | python3 -c '
import json, sys
t = json.load(sys.stdin)["board-hwmon"]["T Sensor"]
assert t["value"] is None and t["status"] == "no sensor" and t["alarm"] is False, t
' || fail "sensors -j without a sensor"
bc sensor set tsensor 36 >/dev/null && bc sensor set dimm 38 >/dev/null

# A sensor whose device did not answer has no reading: the table says so
# (never a 0 the hardware did not give), the JSON value is null and the
# status says why.
bc fault lock.holdForever >/dev/null
tw sensors | grep -q '^CPU: *no reading  (low' || fail "no reading: $(tw sensors | grep '^CPU:')"
tw sensors -j | python3 -c '
import json, sys
cpu = json.load(sys.stdin)["board-hwmon"]["CPU"]
assert cpu["value"] is None and cpu["status"] == "STS_FAILED" and cpu["alarm"] is False, cpu
' || fail "sensors -j without a reading"
tw watch --json --count 1 | python3 -c '
import json, sys
rows = json.loads(sys.stdin.readline())["sensors"]
assert all(r["value"] is None for r in rows if r["status"] == "STS_FAILED") and any(r["status"] == "STS_FAILED" for r in rows)
' || fail "watch --json without a reading"
out=$(tw get CPU 2>/dev/null); rc=$?
[ $rc = 1 ] && [ "$out" = "no reading (STS_FAILED)" ] || fail "get without a reading: $rc $out"
{ tw --json get CPU 2>/dev/null || true; } | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["quantity"] is None, j' \
  || fail "get --json without a reading"
bc fault lock.holdForever --clear >/dev/null
echo "sensors: ok"
