#!/usr/bin/env bash
# Every DLL and EXE of the Windows trees carries a version resource with the
# project's version (fixed part and strings), its own file name and type.
# Skipped (77) when no Windows tree is built.
set -euo pipefail
source "$(dirname "$0")/common.sh"
version=$(sed -n 's/^project([A-Za-z0-9_]* VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ -n "$version" ]
files=()
for tree in win32 win64; do
  for f in "$dist/../$tree"/*.dll "$dist/../$tree"/*.exe; do
    [ -e "$f" ] && files+=("$f")
  done
done
[ ${#files[@]} -gt 0 ] || exit 77
# A built tree has its tools too (tweakctl in the 32-bit one).
for tree in win32 win64; do
  [ -e "$dist/../$tree/dialhub.dll" ] || continue
  for t in flashctl $([ $tree = win32 ] && echo tweakctl); do
    [ -e "$dist/../$tree/$t.exe" ] || { echo "$tree has no $t.exe"; exit 1; }
  done
done
for f in "${files[@]}"; do
  python3 "$here/pe_version.py" "$f" | python3 -c '
import json, os, sys
path, version = sys.argv[1], sys.argv[2]
v = json.load(sys.stdin)
name = os.path.basename(path)
fixed = ".".join((version.split(".") + ["0"] * 4)[:4])
want = {"FileVersion": version, "ProductVersion": version, "FixedFileVersion": fixed,
        "FixedProductVersion": fixed, "OriginalFilename": name,
        "FileType": 2 if name.endswith(".dll") else 1}
for key, value in want.items():
    assert v.get(key) == value, (path, key, v.get(key), value)
for key in ("ProductName", "FileDescription"):
    assert v.get(key), (path, key)
assert "CompanyName" in v, path
' "$f" "$version"
done
echo "version resources of ${#files[@]} files: $version"
