# Sourced by the Windows test scripts: the private Wine prefix of the windows-mingw build and the
# Wine programs (as the ctest preset windows-mingw sets them), in $wine and $wineserver.
bs2v_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$bs2v_root/build/windows-mingw/wineprefix}"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine="${BS2V_WINE:-$(command -v wine || command -v wine-stable || command -v wine64 || true)}"
wineserver="${BS2V_WINESERVER:-$(command -v wineserver || true)}"
for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  [ -n "$wineserver" ] || { [ -x "$candidate" ] && wineserver="$candidate"; }
done
