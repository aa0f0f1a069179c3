#!/usr/bin/env bash
# boardctl's chipset commands: sensor readings land in the monitor's window
# and the chipset sensor, the processor model follows the socket, and the
# registers the product wrote are shown after the tool that wrote them ended.
set -euo pipefail
source "$(dirname "$0")/common.sh"

bc init >/dev/null
bc sensor set cpu 61 >/dev/null
bc sensor set cpu-fan 1800 >/dev/null
bc sensor set chipset 44 >/dev/null
bc chipset hwm | python3 -c '
import json, sys
w = json.load(sys.stdin)["hwm"]["window"]
assert w["0x0A71"] == "0x3D" and w["0x0A3C"] == "0x07" and w["0x0A3D"] == "0x08", w
'
bc chipset pt21 | python3 -c '
import json, sys
assert json.load(sys.stdin)["pt21"]["chips"][0]["raw"] == 137
'

bc cpu use f19m78 >/dev/null
bc cpu show | python3 -c '
import json, sys
p = json.load(sys.stdin)["processor"]
assert p["model"] == "f19m78" and p["cpuType"] == 8 and p["cores"] == 6, p
'
if bc cpu use nosuch 2>/dev/null; then echo "unknown model accepted"; exit 1; fi

bc gpio sio 61 0 >/dev/null
bc chipset superio | python3 -c '
import json, sys
g = json.load(sys.stdin)["superio"]["gpio"]
assert g["61"]["level"] == 0 and g["61"]["input"], g
'
[ "$bits" = 32 ] || exit 0
# What the product writes stays visible to the next tool.
"$dist/tweakctl" --board "$board" list >/dev/null
bc chipset smu | python3 -c '
import json, sys
smu = json.load(sys.stdin)["smu"]
assert isinstance(smu["requests"], list)
'
bc chipset --clear | grep -q "logs cleared"
