#!/usr/bin/env bash
# The cross-compiling emulator of the Windows trees: runs a Windows program
# under Wine, bounded in time, with no standard input, in the Wine prefix the
# test names (WINEPREFIX) and without Mono or Gecko installs on a first start.
# WINE_STDERR=FILE sends Wine's standard error (the debug-string trace) there.
set -uo pipefail
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-'mscoree,mshtml='}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=${WINEARCH:-win64}
[ -n "${WINEPREFIX:-}" ] && mkdir -p "$WINEPREFIX"
exe=$1; shift
cd "$(dirname "$exe")" || exit 1
if [ -n "${WINE_STDERR:-}" ]; then
  exec timeout "${WINE_TIMEOUT:-180}" wine "$exe" "$@" </dev/null 2>"$WINE_STDERR"
fi
exec timeout "${WINE_TIMEOUT:-180}" wine "$exe" "$@" </dev/null
