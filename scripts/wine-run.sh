#!/usr/bin/env bash
# Runs a Windows program under wine64: the emulator CMake and CTest use for
# the cross-built tests. One wine prefix (QRN_WINEPREFIX, default in the
# Windows cache folder) and one persistent wine server serve every test of a
# run, so a test program starts in a few hundredths of a second.
set -euo pipefail
trap 'echo "wine-run.sh: line $LINENO: $BASH_COMMAND failed with status $?" >&2' ERR
cache=${QRN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qrnp11d-windows}
export WINEPREFIX=${QRN_WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64 || command -v wine)
export WINELOADER=$wine64
# Debian's wine64 package puts no wineserver on PATH.
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver64 || command -v wineserver)
mkdir -p "$(dirname "$WINEPREFIX")"

# The server and wine's background services outlive the program that starts
# them and keep its standard output and error open, which would leave a
# caller reading them (ctest) waiting for ever. So they are started here,
# once, with nothing of the caller's: the first caller starts them under a
# lock while the others wait. The server ends on its own after 10 idle
# minutes; the next caller starts it again.
{
  flock 9
  if "$wineserver" -p600 </dev/null >/dev/null 2>&1 9>&-; then
    "$wine64" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX.lock"
exec "$wine64" "$@"
