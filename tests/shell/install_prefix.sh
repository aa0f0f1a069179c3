#!/usr/bin/env bash
# cmake --install into a temporary prefix: the release form (stripped, the
# debug information beside each file and linked by .gnu_debuglink), a RUNPATH
# that names no folder outside the prefix, and tools that run from the prefix
# with the source and build tree out of sight.
set -euo pipefail
source "$(dirname "$0")/common.sh"
plain_build_tree CMakeCache.txt
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
kit=$prefix/lib/tweaklink

tools=(boardctl flashctl)
[ "$bits" = 32 ] && tools+=(tweakctl)
for t in "${tools[@]}"; do
  [ "$(readlink "$prefix/bin/$t")" = "../lib/tweaklink/$t" ] || { echo "bin/$t is no link into the kit"; exit 1; }
done
for f in "$kit"/*; do
  case $f in *.debug) continue ;; esac
  sections=$(readelf -S -W "$f")
  grep -q ' \.gnu_debuglink ' <<<"$sections" || { echo "$f has no debug link"; exit 1; }
  if grep -q ' \.debug_info ' <<<"$sections"; then echo "$f is not stripped"; exit 1; fi
  readelf -S -W "$f.debug" 2>/dev/null | grep -q ' \.debug_info ' || { echo "$f.debug holds no debug information"; exit 1; }
  python3 "$here/debuglink.py" objcopy "$f"
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN' ] || { echo "$f: RUNPATH '$runpath'"; exit 1; }
  if readelf -d "$f" | grep -q '(RPATH)'; then echo "$f has an RPATH"; exit 1; fi
done

# The tools from the prefix, in a mount namespace where the source tree (with
# dist/ and the build tree) is an empty folder; without namespaces, a load
# trace that shows every library of ours coming from the prefix.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
board=$work/board
run_tools() {
  "$prefix/bin/boardctl" --board "$board" init > /dev/null
  if [ "$bits" = 32 ]; then
    "$prefix/bin/tweakctl" --board "$board" list --json > "$work/list.json"
    "$prefix/bin/tweakctl" --board "$board" get "Item flag"
  fi
  "$prefix/bin/flashctl" --board "$board" info > /dev/null
}
export prefix board work bits
export -f run_tools
mkdir "$work/probe"
if unshare --mount mount -t tmpfs none "$work/probe" 2>/dev/null; then
  unshare --mount bash -c "mount -t tmpfs none '$source_dir' && [ ! -e '$dist' ] && run_tools"
else
  LD_DEBUG=files bash -c run_tools 2>"$work/ld.log"
  if grep 'calling init:' "$work/ld.log" | grep -v "$prefix" | grep -E 'lib(vboard|PIOX|kernel32|dialhub|tweaklink32|flashpilot)'; then
    echo "a library came from outside the prefix"; exit 1
  fi
fi
if [ "$bits" = 32 ]; then
  python3 -c 'import json,sys; assert len(json.load(open(sys.argv[1]))) > 50' "$work/list.json"
fi
# Man pages and completions from the prefix.
for t in "${tools[@]}"; do
  [ -s "$prefix/share/man/man1/$t.1.gz" ] || { echo "no man page of $t"; exit 1; }
  [ -s "$prefix/share/bash-completion/completions/$t" ] || { echo "no completion of $t"; exit 1; }
  if command -v man >/dev/null; then
    page=$(MANPAGER=cat MANWIDTH=100 man -M "$prefix/share/man" "$t" 2>/dev/null)
    grep -q "^NAME" <<<"$page" && grep -q "$t --help\|$t \[OPTIONS\]" <<<"$page" || { echo "man $t: no page"; exit 1; }
    # The exit statuses once, and the sections a man page has.
    [ "$(grep -c 'Exit status:' <<<"$page")" = 1 ] || { echo "man $t: the exit statuses are not there once"; exit 1; }
    for section in EXAMPLES FILES ENVIRONMENT; do
      grep -q "^$section" <<<"$page" || { echo "man $t: no $section"; exit 1; }
    done
    # Every subcommand has its part of the page.
    for sub in $("$prefix/bin/$t" --help | awk '/^Subcommands:$/ {on=1; next} on && /^$/ {exit} on && /^  [^ ]/ {print $1}'); do
      grep -q "^   $t $sub\$" <<<"$page" || { echo "man $t: nothing on $sub"; exit 1; }
    done
  fi
done
if [ "$bits" = 32 ]; then
  reply=$(bash -c 'source "$1"; COMP_WORDS=("$2" --board "$3" get ""); COMP_CWORD=4
                   _tweaklink_complete; printf "%s\n" "${COMPREPLY[@]}"' _ \
          "$prefix/share/bash-completion/completions/tweakctl" "$prefix/bin/tweakctl" "$board")
  grep -qxF 'Item\ flag' <<<"$reply" || { echo "installed completion offers no item names"; exit 1; }
fi
echo "installed and ran from $prefix"
