#!/usr/bin/env bash
# The reference clock from the shell: applying an index reprograms the FCH
# clock generator at once (boardctl shows it), a store programs nothing, and
# tweakctl reads the index back from the generator.
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
bc init >/dev/null
bclk() { bc show fch | python3 -c 'import json,sys; print(json.load(sys.stdin)["fch"]["bclk"])'; }

tw set "BCLK Frequency" --index 0 --apply >/dev/null
[ "$(bclk)" = "96.0000 MHz" ]
tw get "BCLK Frequency" | grep -q '^0 '

tw set "BCLK Frequency" 100MHz --apply >/dev/null
[ "$(bclk)" = "100.0000 MHz" ]
tw get "BCLK Frequency" | grep -q '^64 '
tw get "BCLK Frequency" --json | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["value"]==64 and j["status"]==1, j'

# Staging has no meaning for the clock: nothing changes.
tw set "BCLK Frequency" --index 1 --store >/dev/null
[ "$(bclk)" = "100.0000 MHz" ]
tw set "BCLK Frequency" 96.0625MHz --apply >/dev/null
[ "$(bclk)" = "96.0625 MHz" ]
tw get "BCLK Frequency" | grep -q '^1 '
echo "bclk from the shell ok"
