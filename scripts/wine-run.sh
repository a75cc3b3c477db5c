#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's private prefix.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-${NIMBREL_WINEPREFIX:-$HOME/.cache/nimbrel-wine}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Debian keeps wineserver out of PATH.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p >/dev/null 2>&1 || true
  wineboot --init >/dev/null 2>&1 || true
fi
# Keep the server up between clients: without -p it exits with its last
# client and takes any service with it.
"$wineserver" -p >/dev/null 2>&1 || true
exec wine "$@"
