#!/usr/bin/env bash
# One command line for the three tools: --version, errors in the user's words
# with the documented exit status (as JSON under --json, on stderr), unknown
# commands, faults, filters, tags and ambiguous names with their candidates,
# item ids in every form the tools print, and --board refusing a mistyped path.
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
export VBOARD_DIR=$work/b
"$dist/boardctl" init >/dev/null
failed=0
# expect STATUS PATTERN TOOL ARGS...: exit status and a pattern of stderr.
expect() {
  local want=$1 pattern=$2; shift 2
  local err; err=$("$dist/$@" 2>&1 >/dev/null); local rc=$?
  if [ "$rc" != "$want" ] || ! grep -qE -- "$pattern" <<<"$err"; then
    echo "FAIL: $* -> exit $rc (want $want): $err"; failed=$((failed+1))
  fi
  if grep -qE 'stoll|stoul|stoull|json.exception|terminate called' <<<"$err"; then
    echo "FAIL: $* shows an exception text: $err"; failed=$((failed+1))
  fi
}
expect 2 'unknown command "lst" \(did you mean list\?\)' tweakctl lst
expect 2 'unknown command "sensor lst"' boardctl sensor lst
expect 2 'a command is required' flashctl
expect 1 'no fault "ec1.ded" \(did you mean ec1.dead\?\)' boardctl fault ec1.ded
expect 1 'no profile "oc-ec-fixd" \(did you mean oc-ec-fixed\?\); the built-in profiles are: default, ' boardctl --board "$work/p" init --profile oc-ec-fixd
[ ! -e "$work/p" ] || { echo "FAIL: a refused profile made a board"; failed=$((failed+1)); }
expect 1 'no profile "wien" \(did you mean wine\?\)' boardctl profile wien
expect 1 'no sensor "cpu-fn" \(did you mean cpu-fan\?\); the sensors are: cpu, ' boardctl sensor set cpu-fn 10
expect 1 'no kind "fan"; the kinds are' tweakctl list --kind fan
expect 1 'no flag "bogus"' tweakctl list --flag bogus
expect 1 'no item group "99"' tweakctl list --group 99
expect 1 'five characters' boardctl capsule build "$work/x.cap" --tag TOOLONGTAG
expect 1 'items are named "CPU Core Voltage"; name one by its id' tweakctl get "CPU Core Voltage"
expect 0 'is 0x030E0020 \(also the name of 0x030E0021, 0x030E0023\)' tweakctl set "Memory Voltage Switching Frequency" --index 1 --store
expect 1 '0x04070010' tweakctl get "CPU Fan"
expect 1 'did you mean "BCLK Frequency"' tweakctl get "BCLK Freqency"
expect 1 'neither a number' tweakctl set 0x03010011 1.2.3V --apply
expect 1 'too large' tweakctl set 0x03010011 4294967296 --apply
expect 1 'not a 32-bit number' tweakctl get 0x03010011 --payload zz
expect 1 'not a whole number' boardctl cmos get zz
expect 1 'not a whole number' flashctl check "$work/none.cap" --caller 0xZZ
# Only boardctl init makes a board: a mistyped --board is refused, naming it,
# and makes nothing; a new default board is said on stderr; the tools say
# that they drive the virtual board.
for t in "tweakctl list" "flashctl info" "boardctl sensor list" "tweakctl get 0x03010011"; do
  expect 3 "^${t%% *}: no board at --board $work/no/such/board \\(\`boardctl --board $work/no/such/board init\` creates one there\\)$" \
    ${t%% *} --board "$work/no/such/board" ${t#* }
done
[ ! -e "$work/no" ] || { echo "FAIL: a mistyped --board made folders"; failed=$((failed+1)); }
mkdir "$work/empty"
expect 3 "no board at --board $work/empty" tweakctl --board "$work/empty" list
[ -z "$(ls -A "$work/empty")" ] || { echo "FAIL: a folder without a board got one"; failed=$((failed+1)); }
err=$(VBOARD_DIR="$work/fresh" "$dist/tweakctl" get 0x03010011 2>&1 >/dev/null)
grep -qx "tweakctl: no board in $work/fresh yet: creating one from the default profile" <<<"$err" \
  || { echo "FAIL: a new default board is not said: $err"; failed=$((failed+1)); }
expect 0 "^tweakctl: the virtual board in $work/b \\(board K7290, .*\\); no hardware of this machine is touched$" tweakctl get 0x03010011
n=$("$dist/tweakctl" get 0x03010011 2>&1 >/dev/null | grep -c 'the virtual board')
[ "$n" = 1 ] || { echo "FAIL: said $n times which board"; failed=$((failed+1)); }
"$dist/tweakctl" --json get 0x03010011 2>&1 >/dev/null | grep -q . && { echo "FAIL: --json says which board on stderr"; failed=$((failed+1)); }

# set never guesses: a bare number on a quantity is refused and changes
# nothing, options are taken by their text, a set says what it did, and a
# set without --apply or --store is refused.
expect 1 'CPU VDDIO / MC Voltage takes a quantity with its unit \(1.1000 V .. 1.7000 V, written as 1.1000V\), or --index N' \
  tweakctl set 0x03020032 60 --apply
expect 2 'set needs --apply \(take effect now\), --store \(stage for the next boot\) or both' tweakctl set 0x03020032 1.35V
"$dist/tweakctl" get 0x03020032 | grep -q '^0 = 1.1000 V' || { echo "FAIL: a refused set changed VDDIO"; failed=$((failed+1)); }
expect 1 'no option "levl 3" of CPU Load-line Calibration \(did you mean "Level 3"\?\); the options are: AUTO, Level 1' \
  tweakctl set "CPU Load-line Calibration" "levl 3" --apply
expect 1 '^tweakctl: CPU is a reading and takes no value$' tweakctl set 0x06030012 45C --apply
out=$("$dist/tweakctl" set "CPU Load-line Calibration" "level 3" --apply)
[ "$out" = "CPU Load-line Calibration: AUTO → Level 3 (applied)" ] || { echo "FAIL: set says: $out"; failed=$((failed+1)); }
out=$("$dist/tweakctl" set 0x03020032 --index 25 --store --apply)
[ "$out" = "CPU VDDIO / MC Voltage: 1.1000 V → 1.3500 V (applied and stored for the next boot)" ] \
  || { echo "FAIL: set --index says: $out"; failed=$((failed+1)); }

# The id in every form the tools print, and quantities in every unit.
for id in 0x06020011 06020011 0x6020011 100794385; do
  "$dist/tweakctl" get "$id" | grep -q 'V (STS_OK)' || { echo "FAIL: get $id"; failed=$((failed+1)); }
done
"$dist/tweakctl" set 0x03010011 0.1GHz --apply >/dev/null && "$dist/tweakctl" set 0x03010011 100000kHz --apply >/dev/null \
  || { echo "FAIL: GHz or kHz refused"; failed=$((failed+1)); }

# --version from the project's one version.
for t in tweakctl boardctl flashctl; do
  "$dist/$t" --version | grep -Eq "^$t [0-9]+\.[0-9]+\.[0-9]+$" || { echo "FAIL: $t --version"; failed=$((failed+1)); }
  "$dist/$t" --help | grep -q "Exit status:" || { echo "FAIL: $t --help has no exit statuses"; failed=$((failed+1)); }
done

# -j is --json wherever --json is taken.
for cmd in "tweakctl -j get 0x03010011" "tweakctl sensors -j" "boardctl -j sensor list" "flashctl info -j"; do
  $dist/${cmd%% *} ${cmd#* } 2>/dev/null | python3 -c 'import json,sys; json.load(sys.stdin)' \
    || { echo "FAIL: $cmd is not JSON"; failed=$((failed+1)); }
done
# list shows what is for display; --all (and the JSON) every row.
out=$("$dist/tweakctl" list 2>/dev/null)
grep -qE '^0x00060001|^0x000600A0| - +option' <<<"$out" && { echo "FAIL: list shows hidden or nameless rows"; failed=$((failed+1)); }
grep -q '^0x03010011  BCLK Frequency' <<<"$out" || { echo "FAIL: list lost BCLK Frequency"; failed=$((failed+1)); }
out=$("$dist/tweakctl" list --all 2>/dev/null)
grep -qE '^0x000600A0 +- ' <<<"$out" || { echo "FAIL: list --all"; failed=$((failed+1)); }
out=$("$dist/tweakctl" list --flag hidden 2>/dev/null)
grep -q '^0x00060001  Item flag' <<<"$out" || { echo "FAIL: list --flag hidden"; failed=$((failed+1)); }

# --json: errors are one JSON object on stderr with the same status; output is JSON.
err=$("$dist/tweakctl" --json get "No Such Item" 2>&1 >/dev/null); rc=$?
python3 -c 'import json,sys; e=json.loads(sys.argv[1]); assert "no item" in e["error"] and e["status"]==1' "$err" && [ $rc = 1 ] \
  || { echo "FAIL: tweakctl --json error: $rc $err"; failed=$((failed+1)); }
err=$("$dist/boardctl" --json fault nope 2>&1 >/dev/null)
python3 -c 'import json,sys; json.loads(sys.argv[1])["error"]' "$err" || { echo "FAIL: boardctl --json error"; failed=$((failed+1)); }
for cmd in "tweakctl set 0x03020012 -0.1V --apply" "tweakctl trace" "tweakctl describe 0x03010011" \
           "boardctl sensor list" "boardctl fault" "boardctl profiles" "flashctl info" \
           "tweakctl get 0x00060001 --payload 0"; do
  $dist/${cmd%% *} --json ${cmd#* } 2>/dev/null | python3 -c 'import json,sys; json.load(sys.stdin)' \
    || { echo "FAIL: --json $cmd is not JSON"; failed=$((failed+1)); }
done
"$dist/flashctl" info | grep -q "toolSupport.*not offered" || { echo "FAIL: info shows toolSupport as an error"; failed=$((failed+1)); }
[ $failed = 0 ] && echo "command line: ok"
