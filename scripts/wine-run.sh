#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's private prefix.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-${NIMBREL_WINEPREFIX:-$HOME/.cache/nimbrel-wine}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
# Keep the server up between clients: without -p it exits with its last
# client and takes any service with it.
wineserver -p >/dev/null 2>&1 || true
exec wine "$@"
