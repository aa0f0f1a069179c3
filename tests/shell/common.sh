# The opening every shell test shares; each test sources it after its `set`
# line:  source "$(dirname "$0")/common.sh"
#
# CTest runs a test as `bash TEST.sh DIST_DIR BITS`. A test finds here:
#   $dist, $bits    the folder of the built files and the tree's bitness
#   $here           the folder of the shell tests
#   $work           a scratch folder of its own, removed when the test ends
#   $board          the board state folder the wrappers work on: the scratch
#                   folder itself unless the test names another
#   tw, bc          tweakctl and boardctl on that board
#   fail TEXT       the test's verdict "FAIL: TEXT" (exit status 1)
#   only_32bit      skips (exit 77) in the 64-bit trees: tweakctl and the
#                   plug-in are 32-bit only
#   plain_build_tree FILE
#                   sets $build to the build tree (the first folder above the
#                   test's working folder with a cache), and skips unless it
#                   holds FILE or when it is a sanitizer tree (those install
#                   nothing: the kit is built from the plain trees)
# shellcheck shell=bash
dist=$1; bits=${2-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
board=$work

fail() { echo "FAIL: $*"; exit 1; }
tw() { "$dist/tweakctl" --board "$board" "$@"; }
bc() { "$dist/boardctl" --board "$board" "$@"; }

only_32bit() {
  [ "$bits" = 32 ] || exit 77
}

plain_build_tree() {
  build=$PWD
  while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
  [ -f "$build/$1" ] || exit 77
  if grep -qE '^SANITIZE:BOOL=(ON|TRUE|1)$' "$build/CMakeCache.txt"; then exit 77; fi
}
