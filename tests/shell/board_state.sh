#!/usr/bin/env bash
# The board state shared by the tools: a lock between them (parallel changes
# are all kept), saves that fail loudly, atomic writes that no planted link
# redirects, damaged or foreign state files named with the way out, owner-only
# files, and a reset that leaves nothing of the old board behind.
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
# Tools that wait for each other here wait as long as a loaded machine needs
# (a 32-bit update alone can take longer than the default 10 s there); the
# bounded wait itself is checked with its own short bound below.
export VBOARD_LOCK_WAIT=300
board=$work/b
bc init >/dev/null || fail init

# Parallel changes of two items: both are kept, every time.
for i in 1 2 3 4 5; do
  tw set 0x03020012 "-0.0${i}V" --apply >/dev/null & a=$!
  tw set 0x03020015 "-0.1${i}V" --apply >/dev/null & b=$!
  bc sensor set cpu "4$i" >/dev/null & c=$!
  wait $a && wait $b && wait $c || fail "a parallel change failed"
  tw get 0x03020012 | grep -q "= -0.0${i}00 V" || fail "round $i: core voltage lost"
  tw get 0x03020015 | grep -q "= -0.1${i}00 V" || fail "round $i: SOC voltage lost"
  bc sensor list | grep -q "^cpu  *4$i " || fail "round $i: sensor change lost"
done

# A host that keeps the board (watch re-reads the state after each save of
# another tool) beside repeated saves: the state file stays the same size.
"$dist/tweakctl" --board "$board" watch --interval 50 >/dev/null 2>&1 & watcher=$!
sizes=""
for i in 1 2 3 4 5 6 7 8; do
  bc sensor set cpu "5$i" >/dev/null || fail "sensor set beside watch"
  sleep 0.3
  sizes="$sizes $(stat -c %s "$board/state.json")"
done
kill $watcher; wait $watcher 2>/dev/null
set -- $sizes
[ "${8}" -le $(( ${2} * 3 / 2 )) ] || fail "the state file grew beside a host:$sizes"

# A board held by another process: a bounded wait, then a message naming it.
flock "$board/board.lock" sleep 3 & holder=$!
sleep 0.3
out=$(VBOARD_LOCK_WAIT=0.5 "$dist/tweakctl" --board "$board" get 0x03020012 2>&1); rc=$?
wait $holder
[ $rc = 3 ] || fail "locked board: exit $rc"
grep -q "is in use by" <<<"$out" || fail "locked board: $out"

# Owner-only files.
bad=$(find "$board" -perm /077 | head -1)
[ -z "$bad" ] || fail "not owner-only: $bad"

# A board the user cannot write: the change is an error naming the file.
# Another user must be able to reach the tools (not so in a clone under a
# private folder): otherwise this part is passed over.
if command -v setpriv >/dev/null && [ "$(id -u)" = 0 ] &&
   setpriv --reuid=65534 --regid=65534 --clear-groups "$dist/tweakctl" --version >/dev/null 2>&1; then
  ro=$work/ro; mkdir "$ro"; chmod 755 "$work"
  "$dist/boardctl" --board "$ro" init >/dev/null
  chmod 755 "$ro"; chmod 644 "$ro/state.json" "$ro/board.lock"
  asuser() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  out=$(asuser "$dist/tweakctl" --board "$ro" set 0x03020012 -0.1V --apply 2>&1); rc=$?
  [ $rc = 3 ] || fail "read-only board: exit $rc: $out"
  grep -q "cannot save the board state $ro/state.json" <<<"$out" || fail "read-only board: $out"
  for cmd in "sensor set cpu 50" "fault ec1.dead" "cmos set 0x40 1"; do
    out=$(asuser "$dist/boardctl" --board "$ro" $cmd 2>&1); rc=$?
    [ $rc = 3 ] || fail "read-only board, boardctl $cmd: exit $rc: $out"
    grep -q "cannot save" <<<"$out" || fail "boardctl $cmd: $out"
  done
  asuser "$dist/tweakctl" --board "$ro" get 0x03020012 2>/dev/null | grep -q "= 0.0000 V" || fail "read-only board not readable"
  "$dist/boardctl" --board "$ro" capsule build "$work/ro.cap" --version 10.70 >/dev/null; chmod 644 "$work/ro.cap"
  out=$(asuser "$dist/flashctl" --board "$ro" update --yes "$work/ro.cap" 2>&1); rc=$?
  [ $rc = 3 ] && grep -q "cannot save the board state" <<<"$out" || fail "read-only board, flashctl update: exit $rc: $out"
  grep -q "terminate called" <<<"$out" && fail "flashctl aborted: $out"
fi

# A planted temporary link does not redirect the state.
echo keep >"$work/victim"
for n in 0 1 2 3; do ln -s "$work/victim" "$board/state.json.tmp.$$.$n"; done
ln -s "$work/victim" "$board/state.json.tmp"
tw set 0x03020012 -0.2V --apply >/dev/null || fail "set with planted links"
[ "$(cat "$work/victim")" = keep ] || fail "the link target was written"
tw get 0x03020012 | grep -q "= -0.2000 V" || fail "the change was not saved"

# Damaged and foreign state files: the path, what is wrong, the way out.
cp "$board/state.json" "$work/good.json"
head -c 2000 "$work/good.json" >"$board/state.json"
out=$(tw get 0x03020012 2>&1); rc=$?
[ $rc = 3 ] || fail "truncated state: exit $rc"
grep -q "$board/state.json is damaged" <<<"$out" && grep -q "boardctl --board $board reset" <<<"$out" || fail "truncated: $out"
echo '{"devices": 5}' >"$board/state.json"
out=$(tw get 0x03020012 2>&1); rc=$?
[ $rc = 3 ] || fail "foreign state: exit $rc"
grep -q "is not a board state" <<<"$out" && grep -q "init --profile" <<<"$out" || fail "foreign: $out"
out=$(tw --json get 0x03020012 2>&1 >/dev/null)
python3 -c 'import json,sys; e=json.loads(sys.argv[1]); assert "is not a board state" in e["error"]' "$out" || fail "json error: $out"
bc reset | grep -q "reset from the default profile" || fail "reset of a damaged state"
tw get 0x03020012 | grep -q "= 0.0000 V" || fail "after reset"

# A reset removes the old flash image.
bc capsule build "$work/fw.cap" >/dev/null && bc capsule install "$work/fw.cap" >/dev/null || fail "install"
ls "$board" | grep -q '^spi_flash\..*\.bin$' || fail "no flash image after install"
bc reset >/dev/null || fail reset
! ls "$board" | grep -q '^spi_flash' || fail "reset kept the flash image"

# A change made while an update writes: the update and the change are both kept.
# (A reset makes a new signing key: the capsule is built for each new board.)
for i in 1 2 3; do
  bc reset >/dev/null
  bc capsule build "$work/v2.cap" --version 10.70 >/dev/null || fail "build 10.70"
  "$dist/flashctl" --board "$board" update --yes "$work/v2.cap" >/dev/null 2>&1 & u=$!
  sleep 0.$i
  tw set 0x03020012 -0.1V --apply >/dev/null || fail "set during the update"
  wait $u || fail "update $i"
  "$dist/flashctl" --board "$board" info | grep -q "version  *10.70" || fail "round $i: the update was lost"
  tw get 0x03020012 | grep -q "= -0.1000 V" || fail "round $i: the change was lost"
done

# Two updates at once: one after the other, neither trips over the other's files.
bc reset >/dev/null
bc capsule build "$work/v2.cap" --version 10.70 >/dev/null || fail "build 10.70"
"$dist/flashctl" --board "$board" update --yes --allow-reinstall "$work/v2.cap" >/dev/null 2>"$work/u1.err" & u1=$!
"$dist/flashctl" --board "$board" update --yes --allow-reinstall "$work/v2.cap" >/dev/null 2>"$work/u2.err" & u2=$!
wait $u1 && wait $u2 || fail "parallel updates: $(cat "$work/u1.err" "$work/u2.err" | grep -v '^[a-z]* .*blocks')"
"$dist/flashctl" --board "$board" info | grep -q "version  *10.70" || fail "parallel updates lost the image"
ls "$board" | grep -q tmp && fail "temporary files left: $(ls "$board")"

# A mistyped --board: no folders are made several levels deep.
out=$("$dist/tweakctl" --board "$work/no/such/board" list 2>&1); rc=$?
[ $rc = 3 ] && [ ! -e "$work/no" ] || fail "mistyped --board: exit $rc: $out"
"$dist/boardctl" --board "$work/new/deep/board" init >/dev/null || fail "init makes the folders"
echo "board state: ok"
