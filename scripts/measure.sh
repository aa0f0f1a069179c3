#!/usr/bin/env bash
# Writes the measured figures the docs show, each into its own file under
# docs/measurements/, with the date, the commit and the machine. Nothing in
# those files is edited by hand: run this again to bring one up to date.
#
#   scripts/measure.sh test-command   the test command from a fresh clone, held to two cores
#   scripts/measure.sh faults         the plug-in's and the update's fault matrices (virtual time)
#   scripts/measure.sh fuzz           the bounded fuzz runs of the test command
#   scripts/measure.sh bench          the benchmarks (scripts/bench.sh; wants an idle machine)
#   scripts/measure.sh serve          the service under load (bench/serve_bench.py)
#   scripts/measure.sh qemu           the Linux driver's emulator tests (ctest -L qemu) on two cores
#   scripts/measure.sh qemu-smoke     the plug-in's smoke run in the emulator (some 15 minutes)
#   scripts/measure.sh all            all of these, in this order (qemu-smoke only by name)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=docs/measurements
mkdir -p "$out"
jobs=$(nproc)

# The opening of every file: which script wrote it, when, at which commit, on what.
header() {
  local title=$1 what=$2 commit=${3:-}
  local cpu load
  cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "# $title"
  echo
  [ -n "$commit" ] || commit="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . ':!docs' 2>/dev/null || echo ' (with uncommitted changes)')"
  echo "Written by \`scripts/measure.sh $what\` on $(date -u '+%Y-%m-%d %H:%M UTC') at commit" \
       "$commit" \
       "on ${cpu:-an unknown processor}, $(nproc) logical processors, load average $load." \
       "Do not edit by hand: run the script again."
  echo
}

test_command() {
  local clone log t0 secs commit
  clone=$(mktemp -d)
  # Tests that run the tools as another user need to reach them, as in a
  # clone anywhere else.
  chmod 755 "$clone"
  git clone -q "$root" "$clone/repo"
  # The commit measured is the clone's, whatever the tree holds by the end.
  commit=$(git -C "$clone/repo" rev-parse --short HEAD)
  ln -s "$root/../shared" "$clone/shared" 2>/dev/null || true
  log="$clone/run.log"
  t0=$SECONDS
  (cd "$clone/repo" && CI=true taskset -c 0,1 bash .ci/run) >"$log" 2>&1 || true
  secs=$((SECONDS - t0))
  {
    header "The test command on two cores" test-command "$commit"
    echo "\`taskset -c 0,1 bash .ci/run\` in a fresh clone (packages already installed):" \
         "$((secs / 60)) min $((secs % 60)) s in all."
    echo
    echo "| step | seconds |"
    echo "| --- | ---: |"
    sed -nE 's/^== ([^:]+): ([0-9]+) s.*/| \1 | \2 |/p' "$log"
    echo
    echo "Closing line: \`$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)\`"
  } >"$out/test-command.md"
  rm -rf "$clone"
}

faults() {
  for p in linux-x86 linux-x64; do
    [ -f "build/$p/CMakeCache.txt" ] || cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$jobs" --target plugin_fault_matrix_test flash_update_fault_matrix_test >/dev/null 2>&1 || \
      cmake --build --preset "$p" -j "$jobs" --target flash_update_fault_matrix_test >/dev/null
  done
  {
    header "The plug-in under each fault" faults
    echo "\`tests/plugin/fault_matrix_test.cpp\` on the default board (32-bit build): every item's get and set under"
    echo "each board state, in virtual time. Statuses are code:count over the gets and sets (codes in hex)."
    echo
    echo "| Case | Load | Worst request (item) | Statuses |"
    echo "| --- | ---: | ---: | --- |"
    build/linux-x86/tests/plugin_fault_matrix_test 2>/dev/null | sed -nE \
      's/^fault ([^:]+): load ([0-9.]+ s), worst request ([0-9.]+ s) \(item ([0-9A-F]+)\), statuses (.*)$/| `\1` | \2 | \3 (\4) | \5 |/p'
  } >"$out/plugin-faults.md"
  {
    header "The update under each fault" faults
    echo "\`tests/flash/update_fault_matrix_test.cpp\`: a validation and an update of a newer capsule under each"
    echo "fault of the update (x64 build)."
    echo
    echo "| Case | Validation | Update | \`UPDX_message\` after the update | CMOS 0x6D | FV_US_MAIN |"
    echo "| --- | --- | --- | --- | --- | --- |"
    build/linux-x64/tests/flash_update_fault_matrix_test 2>/dev/null | sed -nE \
      's/^fault ([^:]+): check (0x[0-9A-F]+), update (0x[0-9A-F]+) \("(.*)"\), CMOS 0x6D (0x[0-9A-F]+), FV_US_MAIN ([a-z]+)$/| `\1` | \2 | \3 | "\4" | \5 | \6 |/p'
  } >"$out/update-faults.md"
}

fuzz() {
  local p
  {
    header "Fuzz runs" fuzz
    echo "The bounded runs of the test command (\`ctest -L fuzz\` in the fuzz trees; the seconds each are the"
    echo "tree's \`FUZZ_SECONDS\`), product coverage only."
    echo
    echo "| tree | target | runs | seconds | max_len | coverage | longest input kept (bytes) |"
    echo "| --- | --- | ---: | ---: | ---: | --- | ---: |"
    for p in fuzz-x86 fuzz-x64; do
      [ -f "build/$p/CMakeCache.txt" ] || cmake --preset "$p" >/dev/null
      cmake --build --preset "$p" -j "$jobs" >/dev/null
      rm -f "build/$p"/fuzz-work/*/summary.txt
      ctest --preset "$p" -L fuzz >/dev/null 2>&1 || true
      # Each summary holds a target's runs line, then the longest input it kept.
      for f in "build/$p"/fuzz-work/*/summary.txt; do
        [ -f "$f" ] || continue
        sed -nE "s/^fuzz ([^:]+): ([0-9?]+) runs in ([0-9]+) s, max_len ([0-9]+), coverage (.*)$/| $p | \`\1\` | \2 | \3 | \4 | \5 |/p" "$f" |
          tr -d '\n'
        sed -nE 's/^fuzz [^:]+: longest new input ([0-9]+) bytes$/ \1 |/p' "$f"
      done
    done
  } >"$out/fuzz.md"
}

bench() {
  { header "Benchmarks" bench; bash scripts/bench.sh | sed '1,/^Measured/d'; } >"$out/bench.md"
}

serve() {
  # Both builds of the service: the Windows one runs under Wine beside the Linux one.
  for p in linux-x86 win32; do
    [ -f "build/$p/CMakeCache.txt" ] || cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$jobs" >/dev/null
  done
  export WINEPREFIX=${WINEPREFIX:-$root/build/wine-prefix}
  { header "The service under load" serve; python3 bench/serve_bench.py; } >"$out/serve.md"
}

# The Linux hardware driver in the emulator: each boot's time and the whole.
qemu() {
  [ -f build/linux-x86/CMakeCache.txt ] || cmake --preset linux-x86 >/dev/null
  cmake --build --preset linux-x86 -j "$jobs" >/dev/null
  local log t0 secs
  log=$(mktemp)
  t0=$(date +%s.%N)
  taskset -c 0,1 ctest --preset linux-x86 -L '^qemu$' -j2 >"$log" 2>&1 || true
  secs=$(echo "$(date +%s.%N) - $t0" | bc)
  {
    header "The Linux driver in the emulator" qemu
    echo "\`taskset -c 0,1 ctest --preset linux-x86 -L qemu -j2\`: $(printf '%.1f' "$secs") s in all," \
         "$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log")."
    echo
    echo "| test | seconds | result |"
    echo "| --- | ---: | --- |"
    sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: (qemu\.[a-z_0-9]+) \.* *([A-Za-z*]+) +([0-9.]+) sec.*/| `\1` | \3 | \2 |/p' "$log"
  } >"$out/linux-backend.md"
  rm -f "$log"
}

# The plug-in over the driver in the emulator: what smoke_check.py said.
qemu_smoke() {
  [ -f build/linux-x86/CMakeCache.txt ] || cmake --preset linux-x86 >/dev/null
  cmake --build --preset linux-x86 -j "$jobs" >/dev/null
  local log
  log=$(mktemp)
  bash hostdrv/linux/qemu/run.sh smoke pc accept this "$root/build/linux-x86" smoke >"$log" 2>&1 || true
  {
    header "The plug-in over the Linux driver in the emulator" qemu-smoke
    echo "\`hostdrv/linux/qemu/run.sh smoke pc accept this build/linux-x86 smoke\` (QEMU pc, TCG, one processor):"
    echo
    grep -E '^== smoke' "$log" | sed 's/^== /- /'
    grep -E '^(ok|FAIL) smoke\.' "$log" | sed 's/^/- /'
    grep -E '^smoke: (pass|[0-9]+ failed)' "$log" | sed 's/^/- /'
  } >"$out/linux-backend-smoke.md"
  rm -f "$log"
}

case "${1:-}" in
  test-command) test_command ;;
  faults) faults ;;
  fuzz) fuzz ;;
  bench) bench ;;
  serve) serve ;;
  qemu) qemu ;;
  qemu-smoke) qemu_smoke ;;
  all) test_command; faults; fuzz; bench; serve; qemu ;;
  *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
