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
{
  echo "[COMMANDS]"
  for sub in $("$prog" --help | subcommands); do
    printf '.SS "%s %s"\n.nf\n' "$prog" "$sub"
    "$prog" "$sub" --help | roff_text
    echo ".fi"
    for subsub in $("$prog" "$sub" --help | subcommands); do
      printf '.SS "%s %s %s"\n.nf\n' "$prog" "$sub" "$subsub"
      "$prog" "$sub" "$subsub" --help | roff_text
      echo ".fi"
    done
  done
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
