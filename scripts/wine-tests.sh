#!/usr/bin/env bash
# Runs the Windows deliverables under Wine with the Windows stand-ins next to
# them. Each run has its own Wine prefix under build/, reused within the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/build/wine-prefix"
export WINEDLLOVERRIDES='mscoree,mshtml='
export WINEDEBUG='-all'
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
work="$root/build/wine-run"
rm -rf "$work"; mkdir -p "$work"

run() {  # run DIR EXE ARGS...: a bounded wine call with no standard input
  local dir=$1; shift
  (cd "$dir" && timeout 180 wine "$@" </dev/null)
}

# First start of a prefix takes a few seconds; do it once, quietly.
timeout 120 wineboot -i </dev/null >/dev/null 2>&1 || true

total_pass=0; total_fail=0
tally() {  # reads a host's output, echoes it, adds its closing counts
  local out=$1
  echo "$out"
  local line; line=$(echo "$out" | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -1 || true)
  if [ -z "$line" ]; then total_fail=$((total_fail+1)); return; fi
  total_pass=$((total_pass + $(echo "$line" | awk '{print $1}')))
  total_fail=$((total_fail + $(echo "$line" | awk '{print $3}')))
}

# The plug-in on a board state of its own; the trace is read from Wine's
# debug channel.
export VBOARD_DIR="Z:$work/board32"
out=$(WINEDEBUG='-all,+debugstr' run "$root/dist/win32" plugin_host_test.exe --dump "Z:$work/items-win32.txt" 2>"$work/trace-win32.txt" || true)
tally "$out"
for extra in "$root"/tests/wine/*.sh; do
  [ -e "$extra" ] || continue
  out=$(WORK="$work" ROOT="$root" bash "$extra" 2>&1 || true)
  tally "$out"
done

echo "wine: $total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
