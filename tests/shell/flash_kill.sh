#!/usr/bin/env bash
# A flashctl update killed at any point leaves a board whose flash and state
# belong together. The update here fails (a stuck cell in FV_US_MAIN), so a
# board that kept its outcome shows the new version with CMOS 0x6D at 0x5A,
# the mark that the update did not complete; a board that kept nothing shows
# the old version with 0x6D clear. Kills fall at points spread over a whole
# update (its save included), and strace kills it at each rename it makes.
# Nothing a killed save wrote is left once the next tool has opened the board.
set -uo pipefail
source "$(dirname "$0")/common.sh"
board=$work/b
bc init >/dev/null || fail init
# A board whose flash already has a file of its own, as after any update.
bc capsule build "$work/installed.cap" --version 10.68 >/dev/null && bc capsule install "$work/installed.cap" >/dev/null ||
  fail "capsule install"
bc capsule build "$work/new.cap" --version 10.70 >/dev/null || fail "capsule build"
old=$("$dist/flashctl" --board "$board" info | awk '$1 == "version" {print $2; exit}')
bc fault flash.badBlock 0x1B80100 >/dev/null || fail "fault"
cp -a "$board" "$work/fresh"

restore() { rm -rf "$board" && cp -a "$work/fresh" "$board"; }
update() { exec "$dist/flashctl" --board "$board" update --yes "$work/new.cap" >/dev/null 2>&1; }

# The board opens, its installed version and the CMOS mark agree, and only the
# files the state names are left. Prints "new" or "old".
check() {
  local what=$1 info version mark files
  info=$("$dist/flashctl" --board "$board" info 2>&1) || fail "$what: the board does not open: $info"
  version=$(awk '$1 == "version" {print $2; exit}' <<<"$info")
  mark=$(bc cmos get 0x6D) || fail "$what: cmos get"
  files=$(ls "$board" | grep -v -x -e state.json -e board.lock)
  [ "$(wc -l <<<"$files")" -le 1 ] && ! grep -q tmp <<<"$files" || fail "$what: left: $(tr '\n' ' ' <<<"$files")"
  case "$version/$mark" in
    10.70/0x5a) echo new ;;
    "$old"/0x00) echo old ;;
    *) fail "$what: version $version with CMOS 0x6D = $mark" ;;
  esac
}

# How long a whole update takes here, and its outcome.
start=$(date +%s%N)
(update); rc=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ $rc = 5 ] || fail "the failing update answered exit $rc"
r=$(check "whole update") || fail "$r"
[ "$r" = new ] || fail "a whole update did not keep its outcome"

# 30 kills at points spread over 0 to 110 % of that time.
kept=0
for i in $(seq 0 29); do
  restore
  (update) & pid=$!
  ms=$(( took * i * 110 / 2900 + RANDOM % 20 ))
  sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
  r=$(check "kill after $ms ms") || fail "$r"
  [ "$r" = new ] && kept=$((kept + 1))
done
echo "30 kills over $took ms: $kept kept the update's outcome, $((30 - kept)) kept the board as it was"

# Killed at each rename the save makes (before the rename happens).
if command -v strace >/dev/null; then
  for n in 1 2; do
    restore
    strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 \
      -e inject=rename,renameat,renameat2:signal=SIGKILL:when=$n \
      "$dist/flashctl" --board "$board" update --yes "$work/new.cap" >/dev/null 2>&1
    r=$(check "killed at rename $n") || fail "$r"
  done
else
  echo "strace is not installed: no kill at the renames (scripts/setup.sh installs it)"
fi
echo "flash kills: ok"
