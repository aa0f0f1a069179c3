#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds every tree, then runs
# each tree's test preset under CTest: the native tests of both
# Linux targets, plainly, shuffled and with AddressSanitizer and
# UndefinedBehaviorSanitizer, the shell tests of the tools, the Windows builds
# under Wine, and bounded fuzz runs. Closes with one line "N passed, N failed"
# counted from CTest's own results (each tree's JUnit file).
#
#   scripts/test.sh [PRESET...]     (every tree by default)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(linux-x86 linux-x64 win32 win64 linux-x86-asan linux-x64-asan fuzz-x86 fuzz-x64)
# Most tests wait more than they compute (tools and services starting, a
# board lock, the sleeps of the kill and lock tests, Wine, the emulator): on
# two cores one test per core keeps them half idle, three per core keep them
# busy. A fuzz run is bounded in time, not in work, so the fuzz trees run one
# per core: sharing a core would cut each run's inputs. At most 24 at once:
# the update tests hold several capsules of 32 MB each.
jobs=$(( $(nproc) * 3 )); [ "$jobs" -gt 24 ] && jobs=24
jobs=${CTEST_PARALLEL_LEVEL:-$jobs}
fuzz_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
mkdir -p build/logs
pass=0; fail=0; skip=0
# Adds the counts of one JUnit file written by CTest.
count_junit() {
  local head
  head=$(tr '\n\t' '  ' <"$1" 2>/dev/null | grep -m1 -o '<testsuite [^>]*>') || return 1
  attr() { echo "$head" | sed -nE "s/.* $1=\"([0-9]+)\".*/\1/p"; }
  local tests failures skipped disabled
  tests=$(attr tests); failures=$(attr failures); skipped=$(attr skipped); disabled=$(attr disabled)
  [ -n "$tests" ] || return 1
  skipped=$(( ${skipped:-0} + ${disabled:-0} ))
  pass=$((pass + tests - ${failures:-0} - skipped)); fail=$((fail + ${failures:-0})); skip=$((skip + skipped))
}
# Every tree is built before any is tested: the Windows tests compare with
# the Linux tools, and shell tests of the Linux trees look at the Windows files.
start=$SECONDS
if ! bash scripts/build.sh "${presets[@]}" >build/logs/build.log 2>&1; then
  echo "== build failed (build/logs/build.log):"
  grep -E 'error|FAILED' build/logs/build.log | head -20 | sed 's/^/   /'
  fail=$((fail + 1))
fi
echo "== build: $((SECONDS - start)) s (build/logs/build.log)"
for p in "${presets[@]}"; do
  start=$SECONDS
  junit="build/$p/Testing/junit.xml"
  rm -f "$junit" "build/$p"/fuzz-work/*/summary.txt
  j=$jobs
  case $p in fuzz-*) j=$fuzz_jobs ;; esac
  ctest --preset "$p" -j "$j" >"build/logs/$p.log" 2>&1
  rc=$?
  before=$fail
  echo "== $p: $((SECONDS - start)) s (build/logs/$p.log)"
  # What failed, and what the fuzz runs reached.
  grep -E '\*\*\*Failed|\(Failed\)|Not Run|\*\*\*Timeout|\*\*\*Exception|tests passed, ' "build/logs/$p.log" | sed 's/^/   /' | tail -40
  cat "build/$p"/fuzz-work/*/summary.txt 2>/dev/null | sed 's/^/   /'
  if ! count_junit "$junit"; then
    echo "   $p: no test results (exit $rc)"
    fail=$((fail + 1))
  elif [ $rc -ne 0 ] && [ $fail -eq $before ]; then
    # CTest failed without a failed test in its file (a test it could not
    # run, say): that counts as a failure too.
    echo "   $p: ctest exited $rc"
    fail=$((fail + 1))
  fi
done

if [ "$skip" -gt 0 ]; then echo "$pass passed, $fail failed, $skip skipped"; else echo "$pass passed, $fail failed"; fi
[ "$fail" -eq 0 ]
