#!/usr/bin/env bash
# flashctl plan is the update's dry run: for each set of flags, on a fresh
# board, the blocks the plan says are written and the sectors it says are
# erased are the 4 KB units the write and erase commands of `boardctl flash
# log` touch after the real update. The board state keeps the last 4096
# commands, fewer than the 32-bit library sends for a whole image (it cannot
# compare the lower 16 MB and writes all of it), so the 32-bit tree checks
# the partial updates only; the unit tests hold the plan against the chip's
# whole log in both builds.
set -uo pipefail
source "$(dirname "$0")/common.sh"
board=$work/board
fc() { "$dist/flashctl" --board "$board" "$@"; }
sets="partial partial,write-us-main partial,clear-nvram"
[ "$bits" = 64 ] && sets="none $sets write-backup clear-nvram"
for flags in $sets; do
  rm -rf "$board"
  bc init >/dev/null || fail "init"
  bc capsule build "$work/new.cap" --version 10.69 >/dev/null || fail "capsule"
  option=(); [ "$flags" = none ] || option=(--flags "$flags")
  planned=$(fc --json plan "$work/new.cap" "${option[@]}" |
    python3 -c 'import json,sys; p=json.load(sys.stdin); print(p["blocksWritten"], p["sectorsErased"])') || fail "plan $flags"
  bc flash clear-log || fail "clear-log"
  fc update --yes --no-progress "$work/new.cap" "${option[@]}" >/dev/null 2>&1 || fail "update $flags"
  seen=$(bc flash log --json | python3 -c '
import json, sys
log = json.load(sys.stdin)["commands"]
def units(c): return (c["offset"] + c["length"] - 1) // 4096 - c["offset"] // 4096 + 1 if c["length"] else 0
print(sum(units(c) for c in log if c["command"] == 0x23 and c["executed"]),
      sum(units(c) for c in log if c["command"] == 0x22 and c["executed"]))') || fail "log $flags"
  [ "$planned" = "$seen" ] || fail "flags $flags: the plan says $planned (written, erased), the chip saw $seen"
done
echo "flash plan: ok"
