#!/usr/bin/env bash
# A capsule from boardctl goes onto the default board through flashctl: check,
# update with a progress bar, read back, and the flash holds the capsule's
# image wherever the update writes.
set -euo pipefail
source "$(dirname "$0")/common.sh"
export VBOARD_DIR="$work/board"
boardctl="$dist/boardctl"
flashctl="$dist/flashctl"

"$boardctl" init >/dev/null
"$boardctl" capsule build "$work/new.cap" --version 10.68 >/dev/null

"$flashctl" check "$work/new.cap" | tee "$work/check.out"
grep -q "Image validation sucessfully completed." "$work/check.out"

"$flashctl" --json check "$work/new.cap" >"$work/check.json"
grep -q '"UPDX_block_count": 8037' "$work/check.json"
grep -q '"name": "UPDX_OK"' "$work/check.json"

# The bar goes to the terminal's error stream.
"$flashctl" update --yes "$work/new.cap" 2>"$work/bar.err" | tee "$work/update.out"
grep -q "BIOS update successfully completed." "$work/update.out"
grep -q "100%" "$work/bar.err"

if [ "$bits" = 64 ]; then
  "$flashctl" read "$work/flash.bin"
else
  # The ia32 library cannot see the lower half of the flash and refuses to read.
  if "$flashctl" read "$work/flash.bin" 2>/dev/null; then echo "ia32 read should fail"; exit 1; fi
  "$boardctl" capsule dump "$work/flash.bin" >/dev/null
fi
tail -c +4097 "$work/new.cap" >"$work/image.bin"

# Areas the update writes (offset size), compared byte for byte.
while read -r name offset size; do
  if ! cmp -s -i "$((offset)):$((offset))" -n "$((size))" "$work/image.bin" "$work/flash.bin"; then
    echo "area $name differs from the capsule's image"; exit 1
  fi
done <<'AREAS'
VornRomReserved 0x0010000 0x10000
FchFirmwareHeader 0x0020000 0x1000
AmiPspData 0x0081000 0xF7F000
FV_MAIN 0x1000000 0xB50000
SicfStore 0x1B74000 0x4000
FV_US_MAIN 0x1B80000 0x40000
NVRAM_BACKUP 0x1BC0000 0x20000
NVRAM 0x1BE0000 0x20000
SECOND_FV_BB_AMD_FEATURE_FV 0x1C00000 0x200000
FV_BB_AMD_FEATURE_FV 0x1E00000 0x200000
AREAS

# A capsule cut short is refused by the tool itself.
head -c 4096 "$work/new.cap" >"$work/short.cap"
if "$flashctl" check "$work/short.cap" 2>"$work/short.err"; then echo "short capsule accepted"; exit 1; fi
grep -qi "short" "$work/short.err"
echo "flash update from the shell: ok"
