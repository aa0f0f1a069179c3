#!/usr/bin/env bash
# Files that are not what their name says: a FIFO, a folder or a link under
# the name of the board state or its flash image; a device, a pipe nobody
# writes or one that brings too much as a capsule, a profile or an import
# file; a capsule larger than any; JSON nested far deeper than any file of the
# tools. Each is refused at once with an error naming the file; no tool
# blocks, reads without end or crashes. (A link or a pipe the user names, such
# as a shell's <(...), is read.)
set -uo pipefail
source "$(dirname "$0")/common.sh"
only_32bit
board=$work/b
bc init >/dev/null || fail init
cp -a "$board" "$work/fresh"
restore() { rm -rf "$board" && cp -a "$work/fresh" "$board"; }

# expect STATUS TEXT COMMAND...: the command ends within 10 s with STATUS and
# says TEXT (a fixed string).
expect() {
  local status=$1 text=$2 out rc
  shift 2
  out=$(timeout 10 "$@" </dev/null 2>&1); rc=$?
  [ $rc = 124 ] && fail "$* did not end: $out"
  [ $rc = "$status" ] || fail "$*: exit $rc, not $status: $out"
  grep -qF -- "$text" <<<"$out" || fail "$*: no \"$text\" in: $out"
  grep -q "terminate called\|Segmentation\|basic_filebuf" <<<"$out" && fail "$*: $out"
  return 0
}

# The board state itself.
rm "$board/state.json"; mkfifo "$board/state.json"
expect 3 "$board/state.json is not a regular file" "$dist/boardctl" --board "$board" fault
restore; rm "$board/state.json"; mkdir "$board/state.json"
expect 3 "$board/state.json is a folder" "$dist/tweakctl" --board "$board" get 0x03020012
restore; mv "$board/state.json" "$work/elsewhere.json"; ln -s "$work/elsewhere.json" "$board/state.json"
expect 3 "$board/state.json is a link" "$dist/boardctl" --board "$board" fault
restore
python3 -c 'print("[" * 100000 + "]" * 100000)' >"$board/state.json"
expect 3 "$board/state.json nests arrays and objects deeper than" "$dist/boardctl" --board "$board" fault
expect 3 "boardctl --board $board reset" "$dist/tweakctl" --board "$board" get 0x03020012

# The flash image the state names.
restore
bc capsule build "$work/v.cap" >/dev/null && bc capsule install "$work/v.cap" >/dev/null || fail install
image=$(ls "$board" | grep '^spi_flash')
cp -a "$board" "$work/flashed"
rm "$board/$image"; mkfifo "$board/$image"
expect 3 "$board/$image is not a regular file" "$dist/flashctl" --board "$board" info
rm "$board/$image"; ln -s /dev/zero "$board/$image"
expect 3 "$board/$image is a link" "$dist/boardctl" --board "$board" fault
rm -rf "$board"; cp -a "$work/flashed" "$board"

# Capsules: a device, a FIFO nobody writes, a pipe that brings more than a
# capsule, a file larger than any capsule (sparse, 3 GB).
restore
expect 1 "/dev/zero is not a regular file" "$dist/flashctl" --board "$board" check /dev/zero
mkfifo "$work/fifo.cap"
expect 1 "$work/fifo.cap is too short for a capsule" "$dist/flashctl" --board "$board" check "$work/fifo.cap"
expect 1 "holds more than a capsule holds" "$dist/flashctl" --board "$board" check <(head -c 40000000 /dev/zero)
ln -s "$work/v.cap" "$work/link.cap"
timeout 10 "$dist/flashctl" --board "$board" check "$work/link.cap" >/dev/null 2>&1 || fail "a capsule through a link the user made"
truncate -s 3G "$work/huge.cap"
expect 1 "$work/huge.cap is 3221225472 bytes, more than a capsule holds" \
  "$dist/flashctl" --board "$board" update --yes "$work/huge.cap"
expect 1 "$work/huge.cap is 3221225472 bytes" "$dist/boardctl" --board "$board" capsule install "$work/huge.cap"

# Profiles and import files: deep JSON, a FIFO.
python3 -c 'print("{\"a\":" * 100000 + "1" + "}" * 100000)' >"$work/deep.json"
expect 1 "$work/deep.json nests arrays and objects deeper than" "$dist/boardctl" --board "$work/nb" init --profile "$work/deep.json"
expect 1 "$work/deep.json nests arrays and objects deeper than" "$dist/tweakctl" --board "$board" import "$work/deep.json"
expect 1 "/dev/zero is not a regular file" "$dist/tweakctl" --board "$board" import /dev/zero
mkfifo "$work/fifo.json"
expect 1 "$work/fifo.json is not JSON" "$dist/tweakctl" --board "$board" import "$work/fifo.json"
expect 1 "$work/fifo.json is not valid JSON" "$dist/boardctl" --board "$work/nb" init --profile "$work/fifo.json"
echo "state files: ok"
