#!/bin/bash
# The Windows plug-in exports main, mainA and mainW and nothing else, and
# imports Register from dialhub.dll and the driver's entries from PIOX.dll by
# name, so that a host's loader binds them by name.
# Usage: tweaklink_imports.sh DIST_DIR BITS
set -euo pipefail
source "$(dirname "$0")/common.sh"
dll="$(cd "$dist/.." && pwd)/win32/tweaklink32.dll"
# Without the Windows build (or objdump) there is nothing to look at: skipped.
if ! [ -f "$dll" ] || ! command -v objdump >/dev/null; then echo "not built or no objdump: $dll"; exit 77; fi
table=$(objdump -p "$dll")
fail=0
same() {   # what expected got
  if [ "$2" != "$3" ]; then echo "$dll: unexpected $1:"; diff <(echo "$2") <(echo "$3") || true; fail=1; fi
}
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' <<<"$table" | LC_ALL=C sort)
imports() {   # the names imported from one DLL, by name (hint, then name)
  sed -n "/DLL Name: $1\$/,/^\$/p" <<<"$table" | awk 'NF == 3 && $2 ~ /^[0-9]+$/ {print $3}' | LC_ALL=C sort
}
same exports "$(printf '%s\n' main mainA mainW)" "$exports"
same "imports from dialhub.dll" Register "$(imports dialhub.dll)"
same "imports from PIOX.dll" "$(printf '%s\n' AllocatePhysMemory FreePhysMemory GetPortVal MapPhysToLin PIOX_ReadMSR \
  PIOX_WriteMSR SetPortVal SetPortValReg UnmapPhysicalMemory | LC_ALL=C sort)" "$(imports PIOX.dll)"
exit $fail
