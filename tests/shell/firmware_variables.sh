#!/usr/bin/env bash
# A variable-field item stores its field in the firmware's variable store:
# boardctl shows the change, and a new process reads it back (the board state
# persists). CMOS bytes and the access token go through boardctl the same way.
set -euo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
bc init >/dev/null

# "CPU Fan" is the byte at offset 0 of "VornAeriSetupData".
[ "$(bc variable show VornAeriSetupData --offset 0)" = 0x00 ]
tw set 0x04070010 1 --store >/dev/null
[ "$(bc variable show VornAeriSetupData --offset 0)" = 0x01 ]
tw get 0x04070010 --json | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["value"]==1, j'
bc variable show VornAeriSetupData --json | python3 -c '
import json, sys
v = json.load(sys.stdin)
assert v["guid"] == "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9" and v["data"][:2] == "01", v["data"][:8]'

# A field set from boardctl is what the item reads in the next process.
bc variable set VornAeriSetupData --offset 0 --value 0
tw get 0x04070010 --json | python3 -c 'import json,sys; j=json.load(sys.stdin); assert j["value"]==0, j'

# CMOS, both banks.
bc cmos set 0x85 0x5a
bc cmos set 0x05 0x11
[ "$(bc cmos get 0x85)" = 0x5a ]
[ "$(bc cmos get 0x05)" = 0x11 ]

# EC registers by bank.
bc ec set ec2 2 0x10 0x33
[ "$(bc ec get ec2 2 0x10)" = 0x33 ]

# The token is never printed; export writes it to a private file.
bc token export "$board/token" >/dev/null
[ "$(stat -c %a "$board/token")" = 600 ]
[ "$(stat -c %s "$board/token")" = 260 ]
if bc token export "$board/token" 2>/dev/null; then echo "export overwrote a file" >&2; exit 1; fi
token_hex=$(od -An -tx1 -v "$board/token" | tr -d ' \n')
for out in "$(bc show)" "$(bc show exchange)" "$(bc variable list)"; do
  case "$out" in *"${token_hex:0:64}"*) echo "token shown" >&2; exit 1;; esac
done
head -c 260 /dev/zero > "$board/zero"
bc token import "$board/zero" >/dev/null
bc token export --force "$board/token" >/dev/null
cmp -s "$board/token" "$board/zero"

# A board whose firmware the variable exchange cannot reach (no "RAMB" region,
# or no SMI command port): "CPU Fan" shows no reading rather than a 0 nobody
# read, and a store is refused and leaves the variable as it was.
for acpi in '{"omitNames": ["RAMB"]}' '{"smiCmd": 0}'; do
  board=$work/unreached
  rm -rf "$board"
  bc init --profile <(echo "{\"acpi\": $acpi}") >/dev/null
  bc variable set VornAeriSetupData --offset 0 --value 1
  if out=$(tw get 0x04070010 2>&1); then fail "$acpi: a get answered: $out"; fi
  grep -q "no reading (STS_FAILED)" <<<"$out" || fail "$acpi: get said: $out"
  tw list --group 04 2>/dev/null | grep -Eq '^0x04070010 +CPU Fan .* STS_FAILED ' || fail "$acpi: list shows a value"
  if out=$(tw set 0x04070010 0 --store 2>&1); then fail "$acpi: a store answered: $out"; fi
  grep -q "STS_FAILED (nothing was stored)" <<<"$out" || fail "$acpi: set said: $out"
  [ "$(bc variable show VornAeriSetupData --offset 0)" = 0x01 ] || fail "$acpi: the variable changed"
done
