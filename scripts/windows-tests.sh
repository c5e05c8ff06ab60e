#!/usr/bin/env bash
# Cross-builds the Windows platform layer with MinGW-w64 (preset windows-mingw) and runs its test
# programs under Wine, in a private Wine prefix inside the build folder. Running it again reuses
# the build and the prefix. Ends with ctest's summary; the exit status is ctest's.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

fail() {
  printf 'windows-tests: %s\n' "$*" >&2
  exit 1
}

bash scripts/install-deps.sh --windows

cmake --preset windows-mingw >/dev/null
cmake --build --preset windows-mingw -j "$(nproc)"

# The same environment as the ctest preset's.
export WINEPREFIX="$here/build/windows-mingw/wineprefix"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine="$(command -v wine || command -v wine-stable || command -v wine64 || true)"
[ -n "$wine" ] || fail "no wine program found (Debian: wine64, wine)"
wineserver="$(command -v wineserver || true)"
for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  [ -n "$wineserver" ] || { [ -x "$candidate" ] && wineserver="$candidate"; }
done
[ -n "$wineserver" ] || fail "no wineserver program found (Debian: wine64)"

# The prefix is made once; a marker says it is complete, so an interrupted set-up starts over.
ready="$WINEPREFIX/.bs2v-ready"
if [ ! -f "$ready" ]; then
  echo "windows-tests: preparing the Wine prefix $WINEPREFIX (once)"
  rm -rf "$WINEPREFIX"
  timeout 300 "$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot did not finish within 5 minutes"
  timeout 120 "$wineserver" -w || fail "the Wine prefix did not settle within 2 minutes"
  touch "$ready"
fi

# One server for the whole run, so that no test pays for a Wine start of its own; it ends with
# this script, taking the prefix's processes (and any test service left running) with it.
"$wineserver" -p || true
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# The prefix's system processes (service control manager and friends) start with the first Wine
# program and outlive it. Started here, they hold no output pipe of ctest open.
timeout 120 "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || fail "Wine does not start programs"

ctest --preset windows-mingw
