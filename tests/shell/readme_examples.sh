#!/usr/bin/env bash
# Every tool command the README shows runs as written (with its /tmp paths
# moved to a scratch folder) and succeeds, in the README's order.
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
root=$(cd "$dist/../.." && pwd)
export VBOARD_DIR="$work/default-board"
failed=0; ran=0
while IFS= read -r line; do
  case "$line" in
    dist/linux-x64/*) [ -x "$root/dist/linux-x64/boardctl" ] || continue ;;
  esac
  cmd=${line//\/tmp\//$work/}
  cmd=${cmd//dist\//$root/dist/}
  ran=$((ran+1))
  if ! (cd "$work" && eval "$cmd") >"$work/out.txt" 2>&1; then
    echo "README command failed: $line"; sed -n '1,5p' "$work/out.txt"; failed=$((failed+1))
  fi
done < <(awk '/^```sh/{on=1; next} /^```/{on=0} on && /^dist\//' "$root/README.md" | sed 's/[[:space:]]\{2,\}#.*$//')
echo "README examples: $ran run, $failed failed"
[ "$ran" -gt 0 ] && [ "$failed" -eq 0 ]
