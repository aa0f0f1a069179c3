#!/usr/bin/env bash
# Builds the libFuzzer targets (32-bit and x64) and runs each for a bounded
# time (FUZZ_SECONDS, default 10) from its seed corpus in fuzz/corpus/<name>/.
# New inputs go to build/fuzz-corpus/, never into the repository.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-10}
pass=0; fail=0
for p in fuzz-x86 fuzz-x64; do
  [ -f "build/$p/CMakeCache.txt" ] || cmake --preset "$p" >/dev/null
  if ! cmake --build --preset "$p" --target fuzzers -j "$(nproc)" >"build/fuzz-build-$p.log" 2>&1; then
    echo "FAILED: building the fuzzers of $p (build/fuzz-build-$p.log)"; fail=$((fail+1)); continue
  fi
  for f in build/$p/fuzzers/*; do
    [ -x "$f" ] || continue
    name=$(basename "$f"); seeds="fuzz/corpus/${name#*_}"
    work="build/fuzz-corpus/$p/$name"; mkdir -p "$work"
    args=("$work"); [ -d "$seeds" ] && args+=("$seeds")
    if timeout $((seconds + 60)) "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
         -artifact_prefix="build/fuzz-corpus/$p/$name-" "${args[@]}" >"build/fuzz-corpus/$p/$name.log" 2>&1; then
      echo "ok: $p $name ($(grep -Eo 'Done [0-9]+ runs' "build/fuzz-corpus/$p/$name.log" | awk '{print $2}') runs)"
      pass=$((pass+1))
    else
      echo "FAILED: $p $name (build/fuzz-corpus/$p/$name.log)"; fail=$((fail+1))
    fi
  done
done
echo "fuzz: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
