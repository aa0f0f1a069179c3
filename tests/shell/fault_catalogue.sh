#!/usr/bin/env bash
# The board's one fault catalogue as boardctl serves it: every fault it lists
# is set through `boardctl fault` with a value of its kind and reads back as
# set; a value of the wrong kind is refused naming what the fault takes;
# `fault --help` lists every fault; and the documentation's fault tables name
# exactly the catalogue's faults.
set -uo pipefail
source "$(dirname "$0")/common.sh"
bc init >/dev/null || fail init

bc --json fault --list >"$work/catalogue.json" || fail "fault --list"
python3 - "$work/catalogue.json" <<'EOF' || fail "catalogue shape"
import json, sys
rows = json.load(open(sys.argv[1]))
assert len(rows) > 30, rows
names = [r["name"] for r in rows]
assert len(set(names)) == len(names), "a fault listed twice"
for r in rows:
    assert r["name"] and r["value"] and r["effect"] and r["example"], r
# The faults the board acts on that the tools once refused.
for n in ("flash.dropWrite", "memory.allocAbove4G", "variables.oversizeAnswer"):
    assert n in names, n
EOF

# Every fault, set with its kind's example value, one command each.
python3 -c 'import json,sys
for r in json.load(open(sys.argv[1])): print(r["name"], r["example"], sep="\t")' "$work/catalogue.json" >"$work/faults.tsv"
while IFS=$'\t' read -r name example; do
  bc fault "$name" "$example" >/dev/null 2>"$work/err" || fail "boardctl fault $name $example: $(cat "$work/err")"
done <"$work/faults.tsv"
bc --json fault >"$work/set.json" || fail "fault list"
python3 - "$work/catalogue.json" "$work/set.json" <<'EOF' || fail "faults read back"
import json, sys
rows, faults = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
def parsed(text):
    try:
        return json.loads(text)
    except ValueError:
        return int(text, 0) if text.lower().startswith("0x") else text
for r in rows:
    assert r["name"] in faults, "not kept: " + r["name"]
    assert faults[r["name"]] == parsed(r["example"]), (r["name"], faults[r["name"]], r["example"])
assert set(faults) == {r["name"] for r in rows}, set(faults) ^ {r["name"] for r in rows}
EOF
bc fault --clear >/dev/null || fail "clear all"
[ "$(bc --json fault | tr -d ' \n')" = "{}" ] || fail "faults left after --clear"

# Values the fault does not take: refused with what it takes and an example;
# nothing is set.
while IFS='|' read -r name value takes; do
  out=$(bc fault "$name" "$value" 2>&1); rc=$?
  [ $rc = 1 ] || fail "fault $name $value: exit $rc: $out"
  grep -qF "$name takes $takes" <<<"$out" && grep -qF "for example: boardctl fault $name" <<<"$out" ||
    fail "fault $name $value: $out"
done <<'EOF'
flash.badBlock|true|OFFSET
ec1.slow|"slow"|N (µs)
variables.error|300|N (0-255)
smbus.0.nack|[144, 512]|true, an address or a list of them
memory.mapFailsAt|-1|ADDRESS
EOF
[ "$(bc --json fault | tr -d ' \n')" = "{}" ] || fail "a refused value was set"
out=$(bc fault flash.dropwrite 2>&1); rc=$?
[ $rc = 1 ] && grep -q 'did you mean flash.dropWrite' <<<"$out" || fail "misspelt name: exit $rc: $out"

# fault --help lists the catalogue.
help=$(bc fault --help) || fail "fault --help"
while IFS=$'\t' read -r name _; do
  grep -qE "^  $name  " <<<"$help" || fail "fault --help lacks $name"
done <"$work/faults.tsv"

# The documentation's tables of faults name the catalogue's faults, no more, no
# fewer (wherever it keeps them: the README or a page of docs/).
python3 - "$work/catalogue.json" "$here/../.." <<'EOF' || fail "documented faults differ from the catalogue"
import glob, json, os, re, sys
names = {r["name"] for r in json.load(open(sys.argv[1]))}
root = sys.argv[2]
documented, found = set(), False
for path in [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md"))):
    lines = open(path, encoding="utf-8").read().splitlines()
    for i, line in enumerate(lines):
        if re.match(r"^\| *Fault *\|.*\| *Effect *\| *$", line):
            found = True
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                documented |= set(re.findall(r"`([^`]+)`", row.split("|")[1]))
assert found, "no | Fault | ... | Effect | table"
missing, extra = names - documented, documented - names
assert not missing and not extra, "undocumented: %s; not in the catalogue: %s" % (sorted(missing), sorted(extra))
EOF
echo "fault catalogue: ok"
