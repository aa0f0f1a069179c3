#!/bin/bash
# flashctl info: the installed firmware's identity and the library's
# configuration, as text and as JSON, on a fresh board and after the board's
# firmware was replaced.
# Usage: flashctl_info.sh DIST_DIR BITS
set -euo pipefail
source "$(dirname "$0")/common.sh"
export VBOARD_DIR=$work

text=$("$dist/flashctl" info)
grep -q '^  version  *10\.67$' <<<"$text"
grep -q '^  boardTag  *K7290$' <<<"$text"
grep -q '^  swVersion  *4$' <<<"$text"
grep -q 'UPDX_mb  *"TALON-Z9-MINI-PLAY-WIFI"' <<<"$text"
grep -q 'UPDX_flash_size  *0x02000000' <<<"$text"

json=$("$dist/flashctl" info --json)
grep -q '"found": true' <<<"$json"
grep -q '"UPDX_caller_id": 4294967295' <<<"$json"
grep -q '"name": "UPDX_E_DRIVER"' <<<"$json"

# A board whose chip was erased has no identity to show, and says so.
"$dist/boardctl" init --profile <(echo '{"flash": {"erased": true}}') >/dev/null
grep -q 'no identity anchor' <<<"$("$dist/flashctl" info)"
echo ok
