#!/usr/bin/env bash
# The benchmarks: what the plug-in and the update library cost on the virtual
# board, against the floor of the same work without them, printed as Markdown
# tables with the date and the machine they were measured on.
#
#   scripts/bench.sh [--samples N] [--no-build] [--no-callgrind] [--only plugin|update]
#
# Wall times are the best of N samples (default 15 for the plug-in, 5 for the
# update); the callgrind pass adds instruction counts, which do not depend on
# the machine's load. Not part of the test command: start it by hand on an
# otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

samples=""
build=1
callgrind=1
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --samples) samples=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-callgrind) callgrind=0; shift ;;
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$callgrind" = 1 ] && ! command -v valgrind >/dev/null; then
  echo "bench.sh: valgrind not found; instruction counts left out" >&2
  callgrind=0
fi

want() { [ -z "$only" ] || [ "$only" = "$1" ]; }

if [ "$build" = 1 ]; then
  if want plugin; then
    cmake --preset linux-x86 >/dev/null
    cmake --build --preset linux-x86 -j "$(nproc)" --target bench_plugin tweakctl tweaklink32 >/dev/null
  fi
  if want update; then
    cmake --preset linux-x64 >/dev/null
    cmake --build --preset linux-x64 -j "$(nproc)" --target bench_update >/dev/null
  fi
fi

work=$(mktemp -d /tmp/bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "# Benchmarks"
echo
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') at commit $(git rev-parse --short HEAD) on: $cpu," \
     "$(nproc) logical processors, $(awk '/MemTotal/ {printf "%.0f GB", $2/1048576}' /proc/meminfo)," \
     "Linux $(uname -r), $(g++ --version | head -1)."
echo

# Runs one benchmark program under callgrind (sections only) and then for time.
run() {
  local exe=$1 name=$2; shift 2
  local extra=()
  if [ ! -x "$exe" ]; then
    echo "($name: $exe was not built on this tree)"
    echo
    return
  fi
  if [ "$callgrind" = 1 ]; then
    mkdir -p "$work/cg-$name"
    valgrind --tool=callgrind --collect-atstart=no --trace-children=no \
      --callgrind-out-file="$work/cg-$name/cg.%p" "$exe" --callgrind --work "$work/$name-cg" "$@" \
      >"$work/$name-cg.log" 2>&1 || { echo "bench.sh: callgrind run of $name failed:" >&2; tail -20 "$work/$name-cg.log" >&2; }
    extra=(--callgrind-dir "$work/cg-$name")
  fi
  "$exe" --work "$work/$name" "${extra[@]}" "$@"
}

if want plugin; then
  run build/linux-x86/bench/bench_plugin plugin ${samples:+--samples "$samples"} --tweakctl dist/linux-x86/tweakctl
fi
if want update; then
  run build/linux-x64/bench/bench_update update ${samples:+--samples "$samples"}
fi
