#!/usr/bin/env bash
# The bash completion of the tools, called as bash calls it (COMP_WORDS and
# COMP_CWORD set, the function run): subcommands, options, item names and ids
# from the board on the command line, and the quoting of names with spaces.
set -euo pipefail
source "$(dirname "$0")/common.sh"
board=$work/board
"$dist/boardctl" --board "$board" init >/dev/null
# shellcheck source=/dev/null
source "$here/../../tools/completions/tweaklink.bash"
complete -p tweakctl flashctl boardctl >/dev/null

# complete EXPECT WORD...: EXPECT is "=a|b" (exactly these, any order),
# "+a|b" (at least these) or "-a|b" (none of these).
fails=0
check() {
  local expect=$1; shift
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
  _tweaklink_complete
  local mode=${expect:0:1} got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  IFS='|' read -r -a want <<<"${expect:1}"
  local ok=1 w
  case $mode in
    =) [ "$got" = "$(printf '%s\n' "${want[@]}" | sort)" ] || ok=0 ;;
    +) for w in "${want[@]}"; do grep -qxF -- "$w" <<<"$got" || ok=0; done ;;
    -) for w in "${want[@]}"; do ! grep -qxF -- "$w" <<<"$got" || ok=0; done ;;
  esac
  if [ $ok = 0 ]; then
    echo "FAILED: ${*:2} -> expected $expect, got: $(tr '\n' ' ' <<<"$got")"
    fails=$((fails + 1))
  fi
}

if [ "$bits" = 32 ]; then
  tw=$dist/tweakctl
  check '+Item\ flag|New\ CPU\ Installed|BCLK\ Frequency' "$tw" --board "$board" get ""
  check '-0x00060001|list' "$tw" --board "$board" get ""
  check '=Item\ flag|Item\ capability|Item\ control' "$tw" --board "$board" get It
  check '="Item flag"' "$tw" --board "$board" get '"Item f'
  check '=Item\ flag' "$tw" --board="$board" describe 'Item\ fl'
  check '+0x00060001|0x00060008' "$tw" --board "$board" get 0x0006000
  check '+Item\ flag' "$tw" --board "$board" set ""
  # The value after the item is no item.
  check '=' "$tw" --board "$board" set "Item\ flag" ""
  check '=--json' "$tw" --j
  check '=--token-file' "$tw" get --tok
  check '=describe|export|get|import|list|sensors|serve|set|trace|watch' "$tw" ""
  check '=get' "$tw" g
  check '+--board|--help' "$tw" --
  # The value of set: the item's option texts, quoted as the word is.
  check '=Level\ 1|Level\ 2|Level\ 3|Level\ 4|Level\ 5|Level\ 6|Level\ 7|Level\ 8' \
    "$tw" --board "$board" set "CPU\ Load-line\ Calibration" Lev
  check '="Extreme"' "$tw" --board "$board" set '"CPU Power Duty Control"' '"E'
  check '=AUTO' "$tw" --board "$board" set 0x0E080020 A
  mkdir -p "$work/boards/one"
  check "=$work/boards/one" "$tw" --board "$work/boards/o"
fi
check '+build|install|dump' "$dist/boardctl" capsule ""
# boardctl's profiles, faults (from its catalogue) and sensors.
check '=oc-ec-fixed|oc-extended-voltage' "$dist/boardctl" --board "$board" init --profile oc-e
check '=wine' "$dist/boardctl" --board "$board" profile wi
check '=ec1.dead|ec1.busy|ec1.slow' "$dist/boardctl" --board "$board" fault ec1.
check '=cpu|cpu-fan' "$dist/boardctl" --board "$board" sensor set cpu
check '=' "$dist/boardctl" --board "$board" sensor set cpu ""
check '+--board|--library|--json' "$dist/flashctl" --
check '+info|check|update|read' "$dist/flashctl" ""
[ $fails = 0 ]
echo "completion: ok"
