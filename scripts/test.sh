#!/usr/bin/env bash
# The whole test suite: installs and builds what is missing, runs the native
# tests of both Linux targets (plain and with AddressSanitizer and
# UndefinedBehaviorSanitizer), the Windows tests under Wine and bounded fuzz runs, and closes with
# one line "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh linux-x86 linux-x64 win32 win64 linux-x86-asan linux-x64-asan || { echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc)
pass=0; fail=0
count_ctest() {  # adds the counts of a ctest log
  local log=$1 line total failed skipped
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    grep -q 'No tests were found' "$log" && return
    fail=$((fail+1)); return
  fi
  total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
  failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed.*/\1/')
  # Skipped tests (a build they look at is missing) count as neither.
  skipped=$(grep -c '(Skipped)' "$log" || true)
  pass=$((pass + total - failed - skipped)); fail=$((fail + failed))
}

mkdir -p build/logs
for p in linux-x86 linux-x64 linux-x86-asan linux-x64-asan; do
  echo "== native tests: $p"
  ctest --preset "$p" -j "$jobs" >"build/logs/ctest-$p.log" 2>&1
  grep -E 'tests passed|\*\*\*Failed|\(Failed\)|Not Run|\*\*\*Timeout|\*\*\*Exception' "build/logs/ctest-$p.log" | tail -40
  count_ctest "build/logs/ctest-$p.log"
done

echo "== Windows tests under Wine"
if bash scripts/wine-tests.sh >build/logs/wine.log 2>&1; then :; fi
grep -E 'FAILED|^wine:' build/logs/wine.log
wine_line=$(grep -E '^wine: [0-9]+ passed, [0-9]+ failed' build/logs/wine.log | tail -1)
if [ -n "$wine_line" ]; then
  pass=$((pass + $(echo "$wine_line" | awk '{print $2}')))
  fail=$((fail + $(echo "$wine_line" | awk '{print $4}')))
else
  fail=$((fail+1))
fi

echo "== bounded fuzz runs"
if bash scripts/fuzz.sh >build/logs/fuzz.log 2>&1; then :; fi
grep -E 'FAILED|^fuzz:' build/logs/fuzz.log
fuzz_line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' build/logs/fuzz.log | tail -1)
if [ -n "$fuzz_line" ]; then
  pass=$((pass + $(echo "$fuzz_line" | awk '{print $2}')))
  fail=$((fail + $(echo "$fuzz_line" | awk '{print $4}')))
else
  fail=$((fail+1))
fi

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
