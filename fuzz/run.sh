#!/usr/bin/env bash
# One bounded libFuzzer run of a target, as a CTest test:
#   run.sh TARGET SECONDS MAX_LEN SEEDS WORK [LIBFUZZER FLAG...]
# New inputs go to WORK (under the build tree), never into the repository; a
# crash leaves its input in WORK as crash-*. Closes with the runs made and the
# coverage reached.
set -uo pipefail
exe=$1 seconds=$2 maxlen=$3 seeds=$4 work=$5
shift 5
name=$(basename "$exe")
mkdir -p "$work/corpus"
log="$work/$name.log"
timeout $((seconds + 120)) "$exe" -max_total_time="$seconds" -max_len="$maxlen" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds" >"$log" 2>&1
rc=$?
runs=$(grep -Eo 'Done [0-9]+ runs' "$log" | awk '{print $2}' | tail -1)
cov=$(grep -Eo '^#[0-9]+[[:space:]]+DONE[[:space:]]+cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+)/\1 (features \2)/')
if [ $rc -ne 0 ]; then
  echo "FAILED: $name (exit $rc), log $log:"
  tail -n 40 "$log"
  exit 1
fi
# The longest input the run kept (libFuzzer reports no lengths; its
# corpus does): whether the target reached the lengths it reads.
longest=$(find "$work/corpus" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -1)
echo "fuzz $name: ${runs:-?} runs in ${seconds} s, max_len $maxlen, coverage ${cov:-?}" | tee "$work/summary.txt"
echo "fuzz $name: longest new input ${longest:-0} bytes" | tee -a "$work/summary.txt"
