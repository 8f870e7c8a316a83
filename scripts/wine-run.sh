#!/usr/bin/env bash
# Runs a Windows program under wine64: the emulator CMake and CTest use for
# the cross-built tests. One wine prefix (QRN_WINEPREFIX, default in the
# Windows cache folder) and one persistent wine server serve every test of a
# run, so a test program starts in a few hundredths of a second.
set -euo pipefail
cache=${QRN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qrnp11d-windows}
export WINEPREFIX=${QRN_WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64 || command -v wine)
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  WINELOADER=$wine64 "$wine64" wineboot --init >/dev/null 2>&1 || true
fi
# Kept running between programs; ends on its own after 10 idle minutes.
wineserver -p600 >/dev/null 2>&1 || true
WINELOADER=$wine64 exec "$wine64" "$@"
