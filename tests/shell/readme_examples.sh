#!/usr/bin/env bash
# Every tool command that README.md and the manual in docs/ show runs as
# written (with its /tmp paths moved to a scratch folder) and succeeds: the
# README first, then each document in the order below, each in its own order.
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
root=$(cd "$dist/../.." && pwd)
export VBOARD_DIR="$work/default-board"
docs=(README.md docs/tools.md docs/faults.md docs/updates.md docs/service.md docs/install.md
      docs/windows.md docs/testing.md docs/hosting.md docs/performance.md docs/linux-backend.md)
# A document the list above misses would go untested.
for f in "$root"/docs/*.md; do
  case " ${docs[*]} " in *" docs/$(basename "$f") "*) ;; *) echo "not in the examples test: docs/$(basename "$f")"; exit 1 ;; esac
done
failed=0; ran=0
for doc in "${docs[@]}"; do
  while IFS= read -r line; do
    case "$line" in
      dist/linux-x64/*) [ -x "$root/dist/linux-x64/boardctl" ] || continue ;;
    esac
    cmd=${line//\/tmp\//$work/}
    cmd=${cmd//dist\//$root/dist/}
    ran=$((ran+1))
    if ! (cd "$work" && eval "$cmd") >"$work/out.txt" 2>&1; then
      echo "$doc: command failed: $line"; sed -n '1,5p' "$work/out.txt"; failed=$((failed+1))
    fi
  done < <(awk '/^```sh/{on=1; next} /^```/{on=0} on && /^dist\//' "$root/$doc" | sed 's/[[:space:]]\{2,\}#.*$//')
done
echo "documented examples: $ran run, $failed failed"
[ "$ran" -gt 0 ] && [ "$failed" -eq 0 ]
