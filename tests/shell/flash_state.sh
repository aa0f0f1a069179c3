#!/usr/bin/env bash
# What an update leaves in the board state for the next tools: the flash file
# of its own (only once the chip changed), the new firmware's identity seen by
# flashctl info, and the POST codes and flash commands seen by boardctl.
# Usage: flash_state.sh DIST_DIR BITS
set -euo pipefail
source "$(dirname "$0")/common.sh"
export VBOARD_DIR="$work/board"

"$dist/boardctl" init >/dev/null
"$dist/flashctl" info >/dev/null
! ls "$VBOARD_DIR" | grep -q '^spi_flash' || { echo "an unchanged chip was saved"; exit 1; }

"$dist/boardctl" capsule build "$work/new.cap" --version 10.68 >/dev/null
"$dist/flashctl" update --yes "$work/new.cap" >/dev/null 2>&1
image=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["devices"]["spi_flash"]["image"])' "$VBOARD_DIR/state.json")
[ "$(stat -c %s "$VBOARD_DIR/$image")" = 33554432 ] || { echo "no 32 MB flash file after the update"; exit 1; }

grep -q '^  version  *10\.68$' <<<"$("$dist/flashctl" info)" || { echo "info does not show the new firmware"; exit 1; }

log=$("$dist/boardctl" flash log)
# The writing stage's POST codes, in order, end with 0xFF.
posts=$(grep -o 'POST 0x[0-9A-F]*' <<<"$log" | awk '{print $2}' | tr '\n' ' ')
case "$posts" in
  *"0xF0 0xF1 0xF2 0xFC 0xFD 0xF3 0xF4 0xF5"*"0xFE 0xFF "*) ;;
  *) echo "unexpected POST codes: $posts"; exit 1 ;;
esac
grep -q '^  write ' <<<"$log" || { echo "no flash write logged"; exit 1; }
grep -q '^  end ' <<<"$log" || { echo "no end command logged"; exit 1; }

"$dist/boardctl" flash clear-log
grep -q 'flash commands (0)' <<<"$("$dist/boardctl" flash log)"
echo ok
