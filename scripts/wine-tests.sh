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
  local line; line=$(printf '%s\n' "$out" | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -n 1 || true)
  if [ -z "$line" ]; then total_fail=$((total_fail+1)); return; fi
  total_pass=$((total_pass + $(echo "$line" | awk '{print $1}')))
  total_fail=$((total_fail + $(echo "$line" | awk '{print $3}')))
}

# The plug-in, twice: as Wine offers it (GetSystemFirmwareTable answers 0 for
# ACPI, so no FADT and no global lock), and with the host redirecting that
# function to the virtual board's tables. Each run's registrations, descriptors
# and gets are compared with the Linux build on the board profile that behaves
# the same ("wine" and "host-cpu": the real processor's CPUID in both), and the
# trace of the load with the Linux build's.
compare() {  # compare NAME LINUX-FILE WINDOWS-FILE
  if diff -u "$2" "$3" >"$work/$1.diff"; then
    echo "ok: $1: the Windows build matches the Linux build"
    return 0
  fi
  echo "FAILED: $1: the Windows build differs from the Linux build:"
  # The differing lines (items by their id, trace lines by their text), Linux
  # build first.
  grep -E '^[-+]' "$work/$1.diff" | grep -vE '^(---|\+\+\+) ' | sed -n '1,20s/^/  /p' || true
  return 1
}
trace_lines() { sed -n 's/^[0-9a-f]*:warn:debugstr:OutputDebugStringA "\(.*\)"$/\1/p' "$1"; }
cmp_pass=0; cmp_fail=0
for mode in plain redirect; do
  profile=wine; flag=""
  [ $mode = redirect ] && { profile=host-cpu; flag=--redirect-firmware-table; }
  "$root/dist/linux-x86/boardctl" --board "$work/linux-$mode" init --profile $profile >/dev/null
  "$root/dist/linux-x86/tweakctl" --board "$work/linux-$mode" list --descriptors >"$work/items-linux-$mode.txt"
  "$root/dist/linux-x86/tweakctl" --board "$work/linux-$mode" trace | sed 's/\r$/\\r\\n/' >"$work/trace-linux-$mode.txt"
  "$root/dist/linux-x86/boardctl" --board "$work/win-$mode" init --profile $profile >/dev/null
  exercise=()
  if [ $mode = redirect ]; then
    # With the board's tables the lock-taking items work: a CMOS field
    # (the ratio records 0x47/0x48), a variable field ("CPU Fan" in
    # VornAeriSetupData) and a token-guarded item with a good and a bad token.
    "$root/dist/linux-x86/boardctl" --board "$work/win-$mode" token export "$work/token-$mode.bin" >/dev/null
    head -c 260 /dev/zero >"$work/bad-token.bin"
    exercise=(--set 0x0306FF01 0x12 1 --set 0x0306FF02 0x5C 1 --set 0x04070010 1 1
              --token-get 0x0908F000 "Z:$work/token-$mode.bin" 1 --token-get 0x0908F000 "Z:$work/bad-token.bin" 0x200)
  fi
  export VBOARD_DIR="Z:$work/win-$mode"
  out=$(WINEDEBUG='-all,+debugstr' run "$root/dist/win32" plugin_host_test.exe $flag --dump "Z:$work/items-win-$mode.txt" \
          "${exercise[@]}" 2>"$work/debug-win-$mode.txt" || true)
  tally "$out"
  if [ $mode = redirect ]; then
    bc=("$root/dist/linux-x86/boardctl" --board "$work/win-$mode")
    seen="$("${bc[@]}" cmos get 0x47) $("${bc[@]}" cmos get 0x48) $("${bc[@]}" variable show VornAeriSetupData --offset 0)"
    if [ "$seen" = "0x12 0x5c 0x01" ]; then
      echo "ok: the Windows plug-in's sets reached CMOS 0x47/0x48 and VornAeriSetupData"; cmp_pass=$((cmp_pass+1))
    else
      echo "FAILED: registers after the Windows plug-in's sets: $seen (expected 0x12 0x5c 0x01)"; cmp_fail=$((cmp_fail+1))
    fi
  fi
  tr -d '\r' <"$work/items-win-$mode.txt" >"$work/items-win-$mode.lf.txt"
  if compare "descriptors-$mode" "$work/items-linux-$mode.txt" "$work/items-win-$mode.lf.txt"; then
    cmp_pass=$((cmp_pass+1)); else cmp_fail=$((cmp_fail+1)); fi
  trace_lines "$work/debug-win-$mode.txt" >"$work/trace-win-$mode.all.txt"
  head -n "$(wc -l <"$work/trace-linux-$mode.txt")" "$work/trace-win-$mode.all.txt" >"$work/trace-win-$mode.txt"
  if compare "trace-$mode" "$work/trace-linux-$mode.txt" "$work/trace-win-$mode.txt"; then
    cmp_pass=$((cmp_pass+1)); else cmp_fail=$((cmp_fail+1)); fi
done
total_pass=$((total_pass + cmp_pass)); total_fail=$((total_fail + cmp_fail))
# The update library on each architecture: every export bound by name, a
# validation and an update of a newer capsule built for the board, and the
# flash afterwards holding the capsule's image where the update writes.
"$root/dist/linux-x64/boardctl" --board "$work/capsule-board" init >/dev/null
"$root/dist/linux-x64/boardctl" --board "$work/capsule-board" capsule build "$work/new.cap" --version 10.68 >/dev/null
tail -c +4097 "$work/new.cap" >"$work/new-image.bin"
for arch in win32 win64; do
  [ -f "$root/dist/$arch/flash_host_test.exe" ] || continue
  "$root/dist/linux-x64/boardctl" --board "$work/flash-$arch" init >/dev/null
  export VBOARD_DIR="Z:$work/flash-$arch"
  out=$(run "$root/dist/$arch" flash_host_test.exe "Z:$work/new.cap" "Z:$work/readback-$arch.bin" 2>&1 || true)
  tally "$out"
  "$root/dist/linux-x64/boardctl" --board "$work/flash-$arch" capsule dump "$work/flash-$arch.bin" >/dev/null
  ok=1
  for area in "FV_MAIN 0x1000000 0xB50000" "NVRAM 0x1BE0000 0x20000" "FV_BB_AMD_FEATURE_FV 0x1E00000 0x200000"; do
    set -- $area
    cmp -s -i "$(($2)):$(($2))" -n "$(($3))" "$work/new-image.bin" "$work/flash-$arch.bin" || { ok=0; echo "FAILED: $arch: area $1 differs from the capsule's image"; }
  done
  if [ -f "$work/readback-$arch.bin" ] && ! cmp -s "$work/readback-$arch.bin" "$work/flash-$arch.bin"; then
    ok=0; echo "FAILED: $arch: UPDX_get_bios_image differs from the flash"
  fi
  if [ $ok = 1 ]; then echo "ok: $arch: the flash holds the capsule's image"; total_pass=$((total_pass+1)); else total_fail=$((total_fail+1)); fi
done

for extra in "$root"/tests/wine/*.sh; do
  [ -e "$extra" ] || continue
  out=$(WORK="$work" ROOT="$root" bash "$extra" 2>&1 || true)
  tally "$out"
done

echo "wine: $total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
