#!/usr/bin/env bash
# Installs what is missing, then configures and builds the given presets (all
# four targets by default). Artifacts land in dist/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(linux-x86 linux-x64 win32 win64)
jobs=$(nproc)
for p in "${presets[@]}"; do
  if [ ! -f "build/$p/CMakeCache.txt" ]; then
    cmake --preset "$p" >/dev/null
  fi
  cmake --build --preset "$p" -j "$jobs"
done
