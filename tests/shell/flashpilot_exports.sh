#!/bin/bash
# The update library exports exactly its interface, in every build that is
# present, and the Windows builds carry their marker at file offset 0x50.
# Usage: flashpilot_exports.sh DIST_DIR BITS
set -euo pipefail
source "$(dirname "$0")/common.sh"
root=$(cd "$dist/.." && pwd)
expected=$(printf '%s\n' UPDX_A_S5_Pkg UPDX_Model_String UPDX_block_count UPDX_boot_block_version \
  UPDX_caller_id UPDX_check_bios_image UPDX_check_bios_sw_version UPDX_customer UPDX_date \
  UPDX_flash_size UPDX_get_bios_image UPDX_hardware_compatible_version UPDX_logo UPDX_major_version \
  UPDX_mb UPDX_message UPDX_minor_version UPDX_pe_major UPDX_pe_minor \
  UPDX_platform_specific_update_pre_check UPDX_pmbase UPDX_product UPDX_systemflag UPDX_tool_support \
  UPDX_update_bios_firmware | LC_ALL=C sort)
fail=0 missing=0

so="$dist/libflashpilot$bits.so"
got=$(nm -D --defined-only "$so" | awk '{print $3}' | LC_ALL=C sort)
if [ "$got" != "$expected" ]; then
  echo "unexpected dynamic symbols in $so:"; diff <(echo "$expected") <(echo "$got") || true; fail=1
fi

check_dll() {   # file marker
  local dll=$1 marker=$2
  if ! [ -f "$dll" ]; then echo "not built: $dll"; missing=1; return 0; fi
  local names
  names=$(objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | LC_ALL=C sort)
  if [ "$names" != "$expected" ]; then
    echo "unexpected exports in $dll:"; diff <(echo "$expected") <(echo "$names") || true; fail=1
  fi
  local at
  at=$(dd if="$dll" bs=1 skip=80 count=${#marker} status=none)
  if [ "$at" != "$marker" ]; then echo "$dll: marker at 0x50 is '$at', not '$marker'"; fail=1; fi
  # The stub's text goes on right after the marker, as the linker wrote it.
  if ! dd if="$dll" bs=1 skip=$((80 + ${#marker})) count=40 status=none | grep -aq 'annot be run in DOS mode'; then
    echo "$dll: the DOS stub text after the marker is not intact"; fail=1
  fi
}
if command -v objdump >/dev/null; then
  check_dll "$root/win64/flashpilot64.dll" '$64UPDXFIRM$'
  check_dll "$root/win32/flashpilot32.dll" '$UPDXFIRM$'
else
  echo "no objdump: the Windows DLLs are not looked at"; missing=1
fi
# A Windows build that is not there makes the test skipped, never passed.
[ "$fail" -eq 0 ] && [ "$missing" -eq 1 ] && exit 77
exit $fail
