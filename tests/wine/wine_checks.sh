#!/usr/bin/env bash
# Steps of the Windows tests that are not a Windows program: preparing the
# Wine prefix and the boards, and comparing what the Windows builds did with
# the Linux builds on the same board profile.
#
#   wine_checks.sh boot
#   wine_checks.sh plugin-prepare MODE WORK       MODE: plain | redirect
#   wine_checks.sh plugin-compare descriptors|trace MODE WORK
#   wine_checks.sh plugin-registers WORK
#   wine_checks.sh flash-prepare WORK
#   wine_checks.sh flash-check ARCH WORK
#   wine_checks.sh tools-prepare ARCH WORK
#   wine_checks.sh tweakctl-list|tweakctl-refusals WORK
#   wine_checks.sh flashctl-plan|flashctl-update ARCH WORK
#   wine_checks.sh flashctl-real-machine ARCH WORK
#   wine_checks.sh tools-version ARCH
#
# The Linux tools come from dist/linux-x86 and dist/linux-x64; without them the
# step is skipped (exit 77).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
x86=$root/dist/linux-x86
x64=$root/dist/linux-x64
need() { for t in "$@"; do [ -x "$t" ] || { echo "skipped: $t is not built"; exit 77; }; done; }

# The plug-in runs twice: as Wine offers it (GetSystemFirmwareTable answers 0
# for ACPI, so no FADT and no global lock), and with the host redirecting that
# function to the virtual board's tables. Each run is compared with the Linux
# build on the profile that behaves the same ("wine" and "host-cpu": the real
# processor's CPUID in both).
profile_of() { [ "$1" = redirect ] && echo host-cpu || echo wine; }

compare() {  # compare NAME LINUX-FILE WINDOWS-FILE WORK
  if diff -u "$2" "$3" >"$4/$1.diff"; then
    echo "ok: $1: the Windows build matches the Linux build"
    return 0
  fi
  echo "FAILED: $1: the Windows build differs from the Linux build:"
  # The differing lines (items by their id, trace lines by their text), Linux
  # build first.
  grep -E '^[-+]' "$4/$1.diff" | grep -vE '^(---|\+\+\+) ' | sed 's/^/  /' || true
  return 1
}
version=$(sed -n 's/^project([A-Za-z0-9_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
# A Windows tool of the ARCH tree under Wine (as the tree's emulator runs it),
# on the virtual board in DIR; its text with Windows line ends made plain.
win_tool() {  # win_tool ARCH BOARD-DIR TOOL ARGS...
  local arch=$1 board=$2 tool=$3; shift 3
  VBOARD_DIR="Z:$board" bash "$root/cmake/wine-run.sh" "$root/dist/$arch/$tool.exe" "$@" | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
linux_of() { [ "$1" = win64 ] && echo "$x64" || echo "$x86"; }
# A JSON document without the keys named (what differs by design).
json_without() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); [d.pop(k, None) for k in sys.argv[2:]]; print(json.dumps(d, indent=2, sort_keys=True))' "$@"; }
expect_refusal() {  # expect_refusal WHAT TEXT COMMAND...
  local what=$1 text=$2 out; shift 2
  if out=$("$@" 2>&1); then echo "FAILED: $what was not refused"; return 1; fi
  if ! grep -qF "$text" <<<"$out"; then echo "FAILED: $what: the refusal does not say \"$text\": $out"; return 1; fi
  echo "ok: $what is refused: $(grep -F "$text" <<<"$out" | head -n 1)"
}

trace_lines() { sed -n 's/^[0-9a-f]*:warn:debugstr:OutputDebugStringA "\(.*\)"$/\1/p' "$1"; }

cmd=${1:-}; shift || true
case "$cmd" in
  boot)
    mkdir -p "$WINEPREFIX"
    # First start of a prefix takes a few seconds; done once per run.
    WINEDLLOVERRIDES='mscoree,mshtml=' timeout 120 wineboot -i </dev/null >/dev/null 2>&1
    echo "Wine prefix ready: $WINEPREFIX"
    ;;
  plugin-prepare)
    mode=$1 work=$2; need "$x86/boardctl" "$x86/tweakctl"
    profile=$(profile_of "$mode")
    mkdir -p "$work"; rm -rf "$work/linux-$mode" "$work/win-$mode" "$work/token-$mode.bin"
    "$x86/boardctl" --board "$work/linux-$mode" init --profile "$profile" >/dev/null || exit 1
    "$x86/tweakctl" --board "$work/linux-$mode" list --descriptors >"$work/items-linux-$mode.txt" || exit 1
    "$x86/tweakctl" --board "$work/linux-$mode" trace | sed 's/\r$/\\r\\n/' >"$work/trace-linux-$mode.txt" || exit 1
    "$x86/boardctl" --board "$work/win-$mode" init --profile "$profile" >/dev/null || exit 1
    if [ "$mode" = redirect ]; then
      "$x86/boardctl" --board "$work/win-$mode" token export "$work/token-$mode.bin" >/dev/null || exit 1
      head -c 260 /dev/zero >"$work/bad-token.bin"
    fi
    echo "boards for the $mode run ready"
    ;;
  plugin-compare)
    what=$1 mode=$2 work=$3
    if [ "$what" = descriptors ]; then
      tr -d '\r' <"$work/items-win-$mode.txt" >"$work/items-win-$mode.lf.txt" || exit 1
      compare "descriptors-$mode" "$work/items-linux-$mode.txt" "$work/items-win-$mode.lf.txt" "$work"
    else
      trace_lines "$work/debug-win-$mode.txt" >"$work/trace-win-$mode.all.txt" || exit 1
      head -n "$(wc -l <"$work/trace-linux-$mode.txt")" "$work/trace-win-$mode.all.txt" >"$work/trace-win-$mode.txt"
      compare "trace-$mode" "$work/trace-linux-$mode.txt" "$work/trace-win-$mode.txt" "$work"
    fi
    ;;
  plugin-registers)
    # With the board's tables the lock-taking items work: a CMOS field (the
    # ratio records 0x47/0x48) and a variable field ("CPU Fan" in
    # VornAeriSetupData) were set by the Windows plug-in.
    work=$1; need "$x86/boardctl"
    bc=("$x86/boardctl" --board "$work/win-redirect")
    seen="$("${bc[@]}" cmos get 0x47) $("${bc[@]}" cmos get 0x48) $("${bc[@]}" variable show VornAeriSetupData --offset 0)"
    if [ "$seen" = "0x12 0x5c 0x01" ]; then
      echo "ok: the Windows plug-in's sets reached CMOS 0x47/0x48 and VornAeriSetupData"
    else
      echo "FAILED: registers after the Windows plug-in's sets: $seen (expected 0x12 0x5c 0x01)"; exit 1
    fi
    ;;
  flash-prepare)
    # A newer capsule built for the board, and a fresh board for the update.
    work=$1; need "$x64/boardctl"
    mkdir -p "$work"; rm -rf "$work/capsule-board" "$work/flash-board" "$work/readback.bin"
    # The Windows board has no signature library to check with, so it is
    # made without a signing key and takes an unsigned capsule.
    echo '{"firmware": {"capsuleSignatures": false}}' >"$work/unsigned-profile.json"
    "$x64/boardctl" --board "$work/capsule-board" init --profile "$work/unsigned-profile.json" >/dev/null || exit 1
    "$x64/boardctl" --board "$work/capsule-board" capsule build "$work/new.cap" --version 10.68 --unsigned >/dev/null || exit 1
    tail -c +4097 "$work/new.cap" >"$work/new-image.bin"
    "$x64/boardctl" --board "$work/flash-board" init --profile "$work/unsigned-profile.json" >/dev/null || exit 1
    echo "capsule and board ready"
    ;;
  flash-check)
    # The flash after the Windows update holds the capsule's image where the
    # update writes, and the library's read-back equals the flash.
    arch=$1 work=$2; need "$x64/boardctl"
    "$x64/boardctl" --board "$work/flash-board" capsule dump "$work/flash.bin" >/dev/null || exit 1
    ok=1
    for area in "FV_MAIN 0x1000000 0xB50000" "NVRAM 0x1BE0000 0x20000" "FV_BB_AMD_FEATURE_FV 0x1E00000 0x200000"; do
      set -- $area
      cmp -s -i "$(($2)):$(($2))" -n "$(($3))" "$work/new-image.bin" "$work/flash.bin" || { ok=0; echo "FAILED: $arch: area $1 differs from the capsule's image"; }
    done
    # Only the x64 build reads the whole chip back (the ia32 one refuses).
    if [ "$arch" = win64 ] && ! cmp -s "$work/readback.bin" "$work/flash.bin"; then
      ok=0; echo "FAILED: $arch: UPDX_get_bios_image differs from the flash"
    fi
    [ $ok = 1 ] && echo "ok: $arch: the flash holds the capsule's image"
    [ $ok = 1 ]
    ;;
  tools-prepare)
    # Twin boards for the Linux and the Windows tools: the "wine" profile for
    # tweakctl (the processor Wine shows, no ACPI tables through Wine), and
    # for flashctl the unsigned board and a newer unsigned capsule (the
    # Windows board has no signature library).
    arch=$1 work=$2; linux=$(linux_of "$arch"); need "$x64/boardctl" "$linux/flashctl" "$root/dist/$arch/flashctl.exe"
    mkdir -p "$work"; rm -rf "$work"/*
    if [ "$arch" = win32 ]; then
      need "$x86/tweakctl" "$root/dist/$arch/tweakctl.exe"
      for side in linux win; do "$x64/boardctl" --board "$work/items-$side" init --profile wine >/dev/null || exit 1; done
    fi
    echo '{"firmware": {"capsuleSignatures": false}}' >"$work/unsigned-profile.json"
    "$x64/boardctl" --board "$work/capsule-board" init --profile "$work/unsigned-profile.json" >/dev/null || exit 1
    "$x64/boardctl" --board "$work/capsule-board" capsule build "$work/new.cap" --version 10.68 --unsigned >/dev/null || exit 1
    for side in linux win; do
      "$x64/boardctl" --board "$work/flash-$side" init --profile "$work/unsigned-profile.json" >/dev/null || exit 1
    done
    echo "boards and capsule for the $arch tools ready"
    ;;
  tweakctl-list)
    work=$1
    "$x86/tweakctl" --board "$work/items-linux" list --json >"$work/list-linux.json" || exit 1
    win_tool win32 "$work/items-win" tweakctl list --json >"$work/list-win.json" 2>"$work/list-win.err" || { cat "$work/list-win.err"; exit 1; }
    compare tweakctl-list "$work/list-linux.json" "$work/list-win.json" "$work"
    ;;
  tweakctl-refusals)
    # What only the virtual board has is refused in plain words, and the
    # tool says at start what it runs on.
    work=$1 ok=1; board=$work/items-win
    banner=$(win_tool win32 "$board" tweakctl get 0x00060001 2>&1 >/dev/null) || { echo "FAILED: tweakctl get: $banner"; exit 1; }
    for text in "PIOX.dll" "processor " "board K7290" "the virtual board"; do
      grep -qF "$text" <<<"$banner" || { ok=0; echo "FAILED: the start line does not name \"$text\": $banner"; }
    done
    [ $ok = 1 ] && echo "ok: tweakctl.exe says what it runs on: $banner"
    expect_refusal "--board" "state directory of the virtual board" win_tool win32 "$board" tweakctl --board "$work/x" list || ok=0
    expect_refusal "trace" "OutputDebugStringA" win_tool win32 "$board" tweakctl trace || ok=0
    [ $ok = 1 ]
    ;;
  flashctl-plan)
    # The same plan from the same capsule on twin boards; only the note on
    # the signature differs (the Windows tool leaves it to the firmware).
    arch=$1 work=$2; linux=$(linux_of "$arch")
    "$linux/flashctl" --board "$work/flash-linux" plan "$work/new.cap" --json >"$work/plan-linux.full.json" || exit 1
    win_tool "$arch" "$work/flash-win" flashctl plan "Z:$work/new.cap" --json >"$work/plan-win.full.json" || exit 1
    json_without "$work/plan-linux.full.json" signature signatureRefused >"$work/plan-linux.json" || exit 1
    json_without "$work/plan-win.full.json" signature signatureRefused >"$work/plan-win.json" || exit 1
    compare "flashctl-plan-$arch" "$work/plan-linux.json" "$work/plan-win.json" "$work"
    ;;
  flashctl-update)
    # Both tools update their twin board from the same capsule: the flash
    # chips hold the same bytes afterwards, and the new version.
    arch=$1 work=$2; linux=$(linux_of "$arch")
    "$linux/flashctl" --board "$work/flash-linux" update "$work/new.cap" --yes --no-progress >"$work/update-linux.txt" || exit 1
    win_tool "$arch" "$work/flash-win" flashctl update "Z:$work/new.cap" --yes --no-progress >"$work/update-win.txt" || { cat "$work/update-win.txt"; exit 1; }
    for side in linux win; do "$x64/boardctl" --board "$work/flash-$side" capsule dump "$work/flash-$side.bin" >/dev/null || exit 1; done
    cmp -s "$work/flash-linux.bin" "$work/flash-win.bin" || { echo "FAILED: $arch: the flash after the Windows update differs from the Linux one"; exit 1; }
    win_tool "$arch" "$work/flash-win" flashctl info --json >"$work/info-win.json" || exit 1
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["installed"]["version"] == "10.68", d["installed"]; assert d["machine"]["virtualBoard"] is True, d["machine"]' "$work/info-win.json" || exit 1
    echo "ok: $arch: flashctl.exe wrote the same flash as the Linux flashctl (firmware 10.68)"
    ;;
  flashctl-real-machine)
    # A driver without the stand-in's test-only export is a real machine's:
    # the Windows tools (copied with a PIOX.dll whose test export is renamed)
    # say so, and flashctl update takes --yes for the first question only,
    # so without a terminal for the second one nothing is written.
    arch=$1 work=$2 ok=1; kit=$work/real-$arch
    rm -rf "$kit" "$work/flash-real"; mkdir -p "$kit"
    cp "$root/dist/$arch"/*.dll "$root/dist/$arch"/*.exe "$kit/" || exit 1
    python3 - "$kit/PIOX.dll" <<'PY' || exit 1
import sys
path = sys.argv[1]
data = open(path, "rb").read()
name = b"VBoardGetSystemFirmwareTable\0"
assert data.count(name) >= 1  # the export, and the symbol table of an unstripped file
open(path, "wb").write(data.replace(name, b"VBoardGetSystemFirmwareTablX\0"))
PY
    "$x64/boardctl" --board "$work/flash-real" init --profile "$work/unsigned-profile.json" >/dev/null || exit 1
    "$x64/boardctl" --board "$work/flash-real" capsule dump "$work/flash-real-before.bin" >/dev/null || exit 1
    out=$(VBOARD_DIR="Z:$work/flash-real" bash "$root/cmake/wine-run.sh" "$kit/flashctl.exe" update "Z:$work/new.cap" --yes --no-progress 2>&1 | tr -d '\r')
    status=${PIPESTATUS[0]}
    [ "$status" = 4 ] || { ok=0; echo "FAILED: $arch: flashctl update on a real machine exited $status, expected 4 (declined): $out"; }
    for text in "a real machine" "real machine, board K7290" "which --yes does not give"; do
      grep -qF "$text" <<<"$out" || { ok=0; echo "FAILED: $arch: flashctl update does not say \"$text\": $out"; }
    done
    "$x64/boardctl" --board "$work/flash-real" capsule dump "$work/flash-real-after.bin" >/dev/null || exit 1
    cmp -s "$work/flash-real-before.bin" "$work/flash-real-after.bin" || { ok=0; echo "FAILED: $arch: the flash was written on a real machine without a second yes"; }
    [ $ok = 1 ] && echo "ok: $arch: on a real machine flashctl update asks again, names the board and writes nothing: $(grep -F 'second yes' <<<"$out")"
    [ $ok = 1 ]
    ;;
  tools-without-driver)
    # The kit as it ships, without the board maker's PIOX.dll: the tools name
    # the missing driver library instead of a module Windows did not find.
    arch=$1 work=$2 ok=1; kit=$work/no-driver-$arch
    rm -rf "$kit"; mkdir -p "$kit"
    cp "$root/dist/$arch"/*.dll "$root/dist/$arch"/*.exe "$kit/" && rm "$kit/PIOX.dll" || exit 1
    tools=("flashctl info"); [ "$arch" = win32 ] && tools+=("tweakctl list")
    for t in "${tools[@]}"; do
      out=$(timeout 120 bash "$root/cmake/wine-run.sh" "$kit/${t%% *}.exe" ${t#* } 2>&1 </dev/null | tr -d '\r')
      grep -q "PIOX.dll, the board maker's driver library, is missing from .*: copy it there from the driver's installation" <<<"$out" \
        && ! grep -qi "module could not be found\|module not found" <<<"$out" \
        && echo "ok: $arch: $t without PIOX.dll: $out" || { ok=0; echo "FAILED: $arch: $t without PIOX.dll says: $out"; }
    done
    [ $ok = 1 ]
    ;;
  tools-version)
    arch=$1 ok=1 tools=(flashctl); [ "$arch" = win32 ] && tools+=(tweakctl)
    for tool in "${tools[@]}"; do
      got=$(win_tool "$arch" "$root/build/wine-version-board" "$tool" --version) || got="(failed: $got)"
      [ "$got" = "$tool $version" ] && echo "ok: $tool.exe --version: $got" || { ok=0; echo "FAILED: $tool.exe --version: \"$got\", expected \"$tool $version\""; }
    done
    [ $ok = 1 ]
    ;;
  *) echo "usage: see the head of $0" >&2; exit 2 ;;
esac
