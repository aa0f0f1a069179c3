#!/usr/bin/env bash
# The packages: the .deb of this tree (its listing, its control fields, and the
# tools run from an extracted copy) and, when a Windows tree is built beside
# it, that tree's .zip (the DLLs stripped with their version resource, export
# table and build marker intact, the README for Windows users).
set -euo pipefail
source "$(dirname "$0")/common.sh"
plain_build_tree CPackConfig.cmake
version=$(sed -n 's/^project([A-Za-z0-9_]* VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
arch=$([ "$bits" = 32 ] && echo i386 || echo amd64)

cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log"
deb=$work/deb/tweaklink_${version}_${arch}.deb
dbg=$work/deb/tweaklink-dbg_${version}_${arch}.deb
[ -f "$deb" ] && [ -f "$dbg" ] || { cat "$work/cpack.log"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = tweaklink ]
[ "$(dpkg-deb -f "$dbg" Package)" = tweaklink-dbg ]
for p in "$deb" "$dbg"; do
  [ "$(dpkg-deb -f "$p" Architecture)" = "$arch" ]
  [ "$(dpkg-deb -f "$p" Version)" = "$version" ]
done
dpkg-deb -f "$dbg" Depends | grep -qxF "tweaklink (= $version)"
listing() { dpkg-deb -c "$1" | awk '{$1=$2=$3=$4=$5=""; sub(/^ */, ""); print}'; }
listing "$deb" > "$work/listing"
listing "$dbg" > "$work/listing-dbg"
tools=(boardctl flashctl)
[ "$bits" = 32 ] && tools+=(tweakctl)
libs=(libPIOX.so libvboard.so libkernel32.so libdialhub.so "libflashpilot$bits.so")
[ "$bits" = 32 ] && libs+=(libtweaklink32.so)
expect=() expect_dbg=()
for l in "${libs[@]}"; do
  expect+=("./usr/lib/tweaklink/$l"); expect_dbg+=("./usr/lib/tweaklink/$l.debug")
done
for t in "${tools[@]}"; do
  expect+=("./usr/bin/$t -> ../lib/tweaklink/$t" "./usr/lib/tweaklink/$t"
           "./usr/share/man/man1/$t.1.gz" "./usr/share/bash-completion/completions/$t")
  expect_dbg+=("./usr/lib/tweaklink/$t.debug")
done
for line in "${expect[@]}"; do
  grep -qxF "$line" "$work/listing" || { echo "not in the package: $line"; cat "$work/listing"; exit 1; }
done
for line in "${expect_dbg[@]}"; do
  grep -qxF "$line" "$work/listing-dbg" || { echo "not in the debug package: $line"; exit 1; }
done
# The debug information is in the debug package only, and that has nothing else.
if grep -q '\.debug$' "$work/listing"; then echo "debug files in the package"; exit 1; fi
if grep -v '/$' "$work/listing-dbg" | grep -qv '\.debug$'; then echo "other files in the debug package"; exit 1; fi
if grep -q "$build\|/dist/" "$work/listing"; then echo "the package names the build tree"; exit 1; fi

# Depends covers every library a file of the package needs: each NEEDED
# library is one of the package's own, or a file of a package it depends on.
dpkg-deb -x "$deb" "$work/needs"
multiarch=$([ "$bits" = 32 ] && echo i386-linux-gnu || echo x86_64-linux-gnu)
depends=" $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
while IFS= read -r file; do
  for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$work/needs/usr/lib/tweaklink/$lib" ] && continue
    owner=""
    for dir in /lib/$multiarch /usr/lib/$multiarch; do
      [ -e "$dir/$lib" ] && owner=$(dpkg -S "$dir/$lib" 2>/dev/null | sed -n '1s/:.*//p') && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || { echo "no package of this system holds $lib, which $(basename "$file") needs"; exit 1; }
    case "$depends" in *" $owner "*) ;; *) echo "Depends ($depends) lacks $owner for $lib of $(basename "$file")"; exit 1 ;; esac
  done
done < <(find "$work/needs" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)

# The tools from an extracted copy of the package alone; with the debug
# package beside, every binary finds its debug file by its link.
dpkg-deb -x "$deb" "$work/root"
board=$work/board
"$work/root/usr/bin/boardctl" --board "$board" init >/dev/null
"$work/root/usr/bin/flashctl" --board "$board" info | grep -q 'installed firmware'
if [ "$bits" = 32 ]; then
  "$work/root/usr/bin/tweakctl" --board "$board" get "Item flag" | grep -q '^64 '
fi
dpkg-deb -x "$dbg" "$work/root"
for f in "${libs[@]}" "${tools[@]}"; do
  python3 "$here/debuglink.py" objcopy "$work/root/usr/lib/tweaklink/$f"
done

# The Windows kits built beside this tree.
for tree in win32 win64; do
  wbuild=$build/../$tree
  [ -f "$wbuild/CPackConfig.cmake" ] || continue
  cpack --config "$wbuild/CPackConfig.cmake" -B "$work/$tree" >"$work/cpack-$tree.log"
  zip=$work/$tree/tweaklink-$version-$tree.zip
  [ -f "$zip" ] || { cat "$work/cpack-$tree.log"; exit 1; }
  unzip -q "$zip" -d "$work/$tree/x"
  kit=$work/$tree/x/tweaklink-$version-$tree
  dlls=("flashpilot${tree#win}.dll" flashctl.exe)
  [ $tree = win32 ] && dlls+=(tweaklink32.dll tweakctl.exe dialhub.dll)
  [ -s "$kit/README-Windows.txt" ] && grep -q $'\r$' "$kit/README-Windows.txt"
  # The README names the files of its own kit only (and the driver library
  # PIOX.dll, which the user brings), and runs only the tools it holds.
  for f in $(grep -oE '[A-Za-z0-9_]+\.(dll|exe)' "$kit/README-Windows.txt" | sort -u) \
           $(grep -oE '^ +(tweakctl|flashctl) ' "$kit/README-Windows.txt" | awk '{print $1 ".exe"}' | sort -u); do
    [ "$f" = PIOX.dll ] || [ -e "$kit/$f" ] || { echo "$tree kit's README names $f, which the kit does not hold"; exit 1; }
  done
  for f in "${dlls[@]}"; do
    grep -q "^$f " "$kit/README-Windows.txt" || { echo "$tree kit's README does not list $f"; exit 1; }
  done
  # The product, the tools and the tools' host library; the test PIOX.dll
  # (the virtual board) and the test hosts stay out: on a real machine
  # PIOX.dll is the driver's.
  for f in PIOX.dll plugin_host_test.exe flash_host_test.exe; do
    [ ! -e "$kit/$f" ] || { echo "$tree kit ships $f"; exit 1; }
  done
  objdump=$([ $tree = win32 ] && echo i686-w64-mingw32-objdump || echo x86_64-w64-mingw32-objdump)
  # The shipped host library offers a host what the plug-in registered, and
  # not the tests' reset.
  if [ $tree = win32 ] && $objdump -p "$kit/dialhub.dll" | grep -q DialhubReset; then
    echo "$tree kit's dialhub.dll exports the test-only DialhubReset"; exit 1
  fi
  # The tools reach the hardware only through the PIOX.dll beside them, loaded
  # at run time: no board inside and no import of it.
  for t in "$kit"/*.exe; do
    if $objdump -p "$t" | grep -qi 'DLL Name: PIOX'; then echo "$tree: $(basename "$t") imports PIOX.dll"; exit 1; fi
  done
  for d in "${dlls[@]}"; do
    built=$dist/../$tree/$d
    if $objdump -h "$kit/$d" | grep -q ' \.debug_info '; then echo "$tree/$d is not stripped"; exit 1; fi
    $objdump -h "$kit/$d.debug" | grep -q ' \.debug_info '
    python3 "$here/debuglink.py" "${objdump%objdump}objcopy" "$kit/$d"
    python3 "$here/pe_version.py" "$kit/$d" | grep -q "\"ProductVersion\": \"$version\""
    # Same exports as the built file, and the DOS stub (with the update
    # library's build marker) as the linker and the build left it.
    exports() { $objdump -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p'; }
    diff <(exports "$built") <(exports "$kit/$d")
    cmp <(head -c 128 "$built") <(head -c 128 "$kit/$d")
  done
done
echo "packages of $version: ok"
