#!/usr/bin/env bash
# Writes a tool's man page (gzip) from its own --help: help2man for the page,
# and a COMMANDS section with the --help of every subcommand (two levels).
# Usage: manpage.sh TOOL-FILE OUT.1.gz VERSION "one-line description"
set -euo pipefail
tool=$1; out=$2; version=$3; name=$4
dir=$(cd "$(dirname "$tool")" && pwd)
prog=$(basename "$tool")
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
# The tool is run by name, so the page's usage lines name no build folder; no
# board state is read or created for --help.
export PATH="$dir:$PATH" HOME="$tmp" VBOARD_DIR="$tmp/board"

subcommands() {  # the Subcommands section of a --help text
  awk '/^Subcommands:$/ {on = 1; next} /^[A-Z][A-Za-z ]*:$/ {on = 0} on && /^  [^ ]/ {print $1}'
}
roff_text() {  # help text as roff lines: backslashes and leading dots escaped
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}
without_statuses() {  # a subcommand's --help without the table of exit statuses
  awk '/^Exit status:$/ {skip = 1} !skip'
}
examples() {  # the EXAMPLES section: command, then what it does
  case "$prog" in
    tweakctl) cat <<'EOF_EX'
tweakctl list|the items a person tunes, by group, with value and range
tweakctl get "BCLK Frequency"|read one item
tweakctl set "BCLK Frequency" 100MHz --apply|change a quantity now, in its unit
tweakctl set "CPU Load-line Calibration" "level 3" --apply|an option by its text
tweakctl set "CPU VDDIO / MC Voltage" 1.35V --store|stage a value for the next boot
tweakctl sensors|the readings with their limits, as sensors(1) prints them
tweakctl watch -n 2|the readings every 2 seconds, until ^C
tweakctl export settings.json|save every setting (reads only)
tweakctl import settings.json|set them again
EOF_EX
      ;;
    flashctl) cat <<'EOF_EX'
flashctl info|the installed firmware
flashctl plan new.cap|what an update would write, without writing
flashctl update new.cap|validate and write a capsule, asking first
EOF_EX
      ;;
    boardctl) cat <<'EOF_EX'
boardctl --board /tmp/b init|a fresh board from the default profile
boardctl sensor set cpu 61|warm the CPU up by hand
boardctl fault ec1.dead|make a device misbehave
boardctl reset|back to the profile's defaults
EOF_EX
      ;;
  esac
}
{
  echo "[COMMANDS]"
  for sub in $("$prog" --help | subcommands); do
    printf '.SS "%s %s"\n.nf\n' "$prog" "$sub"
    "$prog" "$sub" --help | without_statuses | roff_text
    echo ".fi"
    for subsub in $("$prog" "$sub" --help | subcommands); do
      printf '.SS "%s %s %s"\n.nf\n' "$prog" "$sub" "$subsub"
      "$prog" "$sub" "$subsub" --help | without_statuses | roff_text
      echo ".fi"
    done
  done
  echo "[EXAMPLES]"
  examples | while IFS='|' read -r command what; do
    printf '.TP\n\\fB%s\\fR\n%s\n' "$(roff_text <<<"$command")" "$(roff_text <<<"$what")"
  done
  printf '[FILES]\n'
  printf '.TP\n.I ~/.vboard/\nthe default board state folder ($VBOARD_DIR, or --board DIR); only boardctl init makes one elsewhere\n'
  printf '.TP\n.I ~/.vboard/state.json\nthe board: profile, faults, device registers, UEFI variables, CMOS (owner only)\n'
  printf '.TP\n.I ~/.vboard/spi_flash.bin\nthe flash image, once it changed\n'
  printf '.TP\n.I ~/.vboard/board.lock\nthe advisory lock one tool at a time holds\n'
  [ "$prog" = tweakctl ] && printf '.TP\n.I ~/.vboard/serve-PORT.secret\nthe secret of a running tweakctl serve --allow-set (owner only)\n'
  printf '[ENVIRONMENT]\n.TP\n.B VBOARD_DIR\nthe board state directory when --board is not given (default: ~/.vboard)\n'
  printf '[SEE ALSO]\n'
  others=()
  for t in tweakctl flashctl boardctl; do
    [ "$t" = "$prog" ] || others+=("$t")
  done
  printf '.BR %s (1),\n.BR %s (1)\n' "${others[@]}"
} > "$tmp/include"
help2man --no-info --no-discard-stderr --version-string="$version" --name="$name" \
  --include="$tmp/include" --output="$tmp/$prog.1" "$prog"
gzip -9n -c "$tmp/$prog.1" > "$out"
