#!/bin/bash
# stub_marker.sh FILE MARKER: writes MARKER into the DOS stub of a PE file at
# file offset 0x50, over the start of the stub's text; the rest of the stub is
# left as the linker made it.
set -euo pipefail
file=$1 marker=$2
offset=80
# The stub must be there: "MZ" at 0, the PE header beyond the patched bytes.
[ "$(head -c 2 "$file")" = "MZ" ] || { echo "stub_marker: $file is not a PE file" >&2; exit 1; }
pe=$(od -An -tu4 -j60 -N4 "$file" | tr -d ' ')
if [ "$pe" -lt $((offset + ${#marker})) ]; then
  echo "stub_marker: $file has no room for the marker in its DOS stub" >&2
  exit 1
fi
printf '%s' "$marker" | dd of="$file" bs=1 seek=$offset conv=notrunc status=none
