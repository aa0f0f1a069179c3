#!/usr/bin/env bash
# Updates a person can trust: flashctl plan and the update's confirmation
# show the same capsule identity, areas and estimate, and the plan's count of
# blocks is the one the progress and the report after repeat; an older,
# equal or foreign capsule is refused without its --allow flag and written
# with it; nothing is written unasked; progress on a log is plain lines; a
# partial update that writes nothing says so; and (where the board can check
# signatures) check tells that the firmware will refuse a capsule signed
# with another key or none, update refuses it at once, and the board's own
# is written.
set -uo pipefail
source "$(dirname "$0")/common.sh"
board=$work/b
export VBOARD_DIR=$board
fc() { "$dist/flashctl" "$@"; }
version() { fc --json info | python3 -c 'import json,sys; print(json.load(sys.stdin)["installed"]["version"])'; }
bc init >/dev/null
bc capsule build "$work/new.cap" --version 10.68 >/dev/null
bc capsule build "$work/old.cap" --version 10.60 >/dev/null
bc capsule build "$work/same.cap" --version 10.67 >/dev/null
bc capsule build "$work/other.cap" --version 10.70 --tag Q1234 --model OTHER-BOARD --customer ACME >/dev/null

# The plan, three ways, and the confirmation showing the same.
fc plan "$work/new.cap" --svg "$work/map.svg" >"$work/plan.txt" || fail "plan"
grep -q "^capsule    10.68  K7290" "$work/plan.txt" && grep -q "^installed  10.67  K7290" "$work/plan.txt" || fail "plan identity"
grep -Eq "blocks written, .* about [0-9]+ s typical, [0-9]+ s at worst" "$work/plan.txt" || fail "plan estimate"
# The map: every label inside the picture (at 0.62 em a character, the
# average width of a sans-serif face), and the legend's colours told apart
# as people with each kind of colour blindness see them (Machado et al.
# 2009, full severity, in linear RGB).
python3 - "$work/map.svg" <<'PY' || fail "svg"
import itertools, math, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
ns = "{http://www.w3.org/2000/svg}"
width = float(root.get("width"))
elements = list(root)
rects = [e for e in elements if e.tag == ns + "rect"]
assert len(rects) > 40, len(rects)
for t in root.iter(ns + "text"):
    size = float(t.get("font-size") or root.get("font-size"))
    end = float(t.get("x")) + len(t.text) * size * 0.62
    assert end <= width, f"{t.text!r} ends at {end:.0f}, the picture at {width:.0f}"
legend = {elements[i + 1].text: e.get("fill") for i, e in enumerate(elements[:-1])
          if e.tag == ns + "rect" and e.get("width") == "10"}
assert set(legend) == {"written", "unchanged", "carried over", "erased only", "not visited"}, legend
SIMULATIONS = {
    "protanopia": [[0.152286, 1.052583, -0.204868], [0.114503, 0.786281, 0.099216], [-0.003882, -0.048116, 1.051998]],
    "deuteranopia": [[0.367322, 0.860646, -0.227968], [0.280085, 0.672501, 0.047413], [-0.011820, 0.042940, 0.968881]],
    "tritanopia": [[1.255528, -0.076749, -0.178779], [-0.078411, 0.930809, 0.147602], [0.004733, 0.691367, 0.303900]],
}
def linear(c): c /= 255; return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
def encoded(c): c = min(1, max(0, c)); return 255 * (12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055)
def seen(colour, m):
    rgb = [linear(int(colour[i:i + 2], 16)) for i in (1, 3, 5)]
    return [encoded(sum(m[r][k] * rgb[k] for k in range(3))) for r in range(3)]
for kind, m in SIMULATIONS.items():
    for (a, ca), (b, cb) in itertools.combinations(legend.items(), 2):
        d = math.dist(seen(ca, m), seen(cb, m))
        assert d >= 40, f"with {kind}, {a} ({ca}) and {b} ({cb}) look alike ({d:.0f})"
PY
fc --json plan "$work/new.cap" | python3 -c '
import json, sys
p = json.load(sys.stdin)
assert p["capsule"]["version"] == "10.68" and p["refusal"] is None
assert p["blocksWritten"] == sum(a["written"] for a in p["areas"]) + 1
assert p["estimate"]["typicalSeconds"] < p["estimate"]["worstSeconds"]
print(p["blocksWritten"])
' >"$work/planned" || fail "plan --json"
planned=$(cat "$work/planned")

# Nothing is written unasked.
out=$(fc update "$work/new.cap" </dev/null 2>&1); rc=$?
[ $rc = 4 ] && grep -q "add --yes" <<<"$out" || fail "update without --yes: $rc $out"
[ "$(version)" = 10.67 ] || fail "written unasked"
fc update --yes "$work/new.cap" >"$work/update.txt" 2>"$work/bar.err" || fail "update --yes"
diff <(sed -n '1,/at worst$/p' "$work/update.txt") "$work/plan.txt" >/dev/null || fail "confirmation differs from plan"
[ "$(version)" = 10.68 ] || fail "not written"
# One count of blocks: the plan's, the progress's and the report's after.
grep -q "^blocks written: $planned$" "$work/update.txt" || fail "block count: $(grep blocks "$work/update.txt")"
grep -q "^The new firmware runs after the board restarts.$" "$work/update.txt" || fail "no word of the restart"
# Progress into a log: plain lines with phase names, no carriage returns.
grep -q $'\r' "$work/bar.err" && fail "carriage returns in a log"
grep -q "^validate" "$work/bar.err" && grep -q "^write .* $planned/$planned blocks written" "$work/bar.err" &&
  grep -q "^finish" "$work/bar.err" || fail "progress lines: $(cat "$work/bar.err")"
[ "$(wc -l <"$work/bar.err")" -lt 40 ] || fail "too many progress lines"
# A partial update without an area flag writes nothing and says so.
fc update --yes --allow-reinstall --flags partial "$work/new.cap" >"$work/partial.txt" 2>/dev/null || fail "partial"
grep -q "^nothing was written" "$work/partial.txt" && grep -q "^blocks written: 0$" "$work/partial.txt" &&
  ! grep -qi "successfully completed\|restarts" "$work/partial.txt" || fail "partial update: $(cat "$work/partial.txt")"

# Older, equal and foreign capsules: refused without the flag, written with it.
for case in "old.cap older 10.60" "same.cap reinstall 10.60"; do
  set -- $case
  out=$(fc update --yes "$work/$1" 2>&1); rc=$?
  [ $rc = 4 ] && grep -q -- "--allow-$2" <<<"$out" || fail "$1 without --allow-$2: $rc $out"
  fc update --yes "--allow-$2" "$work/$1" >/dev/null 2>&1 || fail "$1 with --allow-$2"
  [ "$(version)" = "$3" ] || fail "$1 not written"
  [ "$2" = older ] && bc capsule build "$work/same.cap" --version 10.60 >/dev/null
done
out=$(fc update --yes "$work/other.cap" 2>&1); rc=$?
[ $rc = 4 ] && grep -q "another board" <<<"$out" && grep -q "no-identity-check" <<<"$out" || fail "other board: $rc $out"
[ "$(version)" = 10.60 ] || fail "a foreign capsule was written"
fc update --yes --allow-other-board "$work/other.cap" >/dev/null 2>&1 || fail "--allow-other-board"
# The board now carries the other board's identity: its own capsule is
# refused by the library, with the way back named.
bc capsule build "$work/back.cap" --version 10.71 >/dev/null
out=$(fc update --yes --allow-other-board "$work/back.cap" 2>&1); rc=$?
[ $rc = 5 ] && grep -q "no-identity-check writes this one" <<<"$out" || fail "own capsule after a foreign one: $rc $out"
fc update --yes --allow-other-board --flags no-identity-check "$work/back.cap" >/dev/null 2>&1 || fail "the way back"
[ "$(version)" = 10.71 ] || fail "the way back did not write"

# Signatures: the board's own key signs; another key fails in the firmware.
if [ "$bits" = 64 ]; then
  bc reset >/dev/null
  [ "$(stat -c %a "$VBOARD_DIR/state.json")" = 600 ] || fail "state not owner-only"
  bc show | grep -qi "signingKey" && fail "the key is shown"
  bc capsule keygen "$work/other.key" >/dev/null || fail keygen
  [ "$(stat -c %a "$work/other.key")" = 600 ] || fail "key file not owner-only"
  bc capsule build "$work/foreign.cap" --version 10.69 --key "$work/other.key" >/dev/null
  bc capsule build "$work/own.cap" --version 10.69 | grep -q "signed with the board's key" || fail "not signed"
  bc capsule build "$work/unsigned.cap" --version 10.69 --unsigned >/dev/null
  fc plan "$work/foreign.cap" | grep -q "signed with another key: the board's firmware will refuse it" || fail "plan signature"
  # check says what the firmware will do with it, and fails.
  out=$(fc check "$work/foreign.cap" 2>&1); rc=$?
  [ $rc = 1 ] && grep -q "^signature: signed with another key: the board's firmware will refuse it" <<<"$out" ||
    fail "check of a foreign-key capsule: $rc $out"
  out=$(fc --json check "$work/foreign.cap" 2>/dev/null); rc=$?
  [ $rc = 1 ] && python3 -c 'import json,sys; assert json.load(sys.stdin)["signatureRefused"] is True' <<<"$out" ||
    fail "check --json signature: $rc $out"
  fc check "$work/own.cap" | grep -q "^signature: signed with the board's key$" || fail "check of the own capsule"
  # update refuses in one line what the firmware would refuse, before the
  # library validates (no progress, no plan) and before any write.
  for file in foreign.cap unsigned.cap; do
    bc flash clear-log
    out=$(fc update --yes "$work/$file" 2>"$work/refusal.err"); rc=$?
    [ $rc = 4 ] && [ -z "$out" ] && grep -q "the board's firmware will refuse it; nothing was written" "$work/refusal.err" &&
      ! grep -q "^validate" "$work/refusal.err" || fail "$file: $rc $out $(cat "$work/refusal.err")"
    [ "$(bc flash log --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["commands"]))')" = 0 ] ||
      fail "$file: the library was called"
  done
  [ "$(version)" = 10.67 ] || fail "a foreign-key capsule was written"
  fc update --yes "$work/own.cap" >/dev/null 2>&1 || fail "own capsule"
  [ "$(version)" = 10.69 ] || fail "own capsule not written"
fi
echo "flash trust: ok"
