#!/usr/bin/env bash
# The Windows programs, cross-built with MinGW-w64 and tested under Wine:
#  1. the third-party libraries for MinGW-w64 from Debian's source packages (scripts/mingw-deps.sh,
#     cached outside the clone),
#  2. Qt 6 Base for MinGW-w64 (scripts/mingw-deps.sh --qt, cached the same way), then both
#     programs and every test program (preset windows-mingw),
#  3. the test suites under Wine (ctest --preset windows-mingw), in a private Wine prefix inside
#     the build folder,
#  4. the end-to-end run of BS2_VORLAN.exe against the Linux simulators, as a command and as a
#     real service (scripts/windows-e2e.sh),
#  5. the NSIS installer, installed and uninstalled silently under Wine (scripts/windows-installer.sh).
# Running it again reuses the libraries, the build and the prefix. The exit status is non-zero
# when any step failed.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

fail() {
  printf 'windows-tests: %s\n' "$*" >&2
  exit 1
}
step() { printf '\n==> windows-tests: %s\n' "$*"; }
jobs="${BS2V_JOBS:-$(nproc)}"
started=$(date +%s)

bash scripts/install-deps.sh --windows || fail "the packages could not be installed"

# One set of libraries built by scripts/mingw-deps.sh (or found in its cache): the prefix goes to
# the variable named.
libraries() { # variable, what, mingw-deps.sh option...
  local variable="$1" what="$2" prefix t0
  shift 2
  step "$what for MinGW-w64"
  t0=$(date +%s)
  prefix="$(bash scripts/mingw-deps.sh "$@" | tail -n 1)" || fail "$what did not build"
  [ -f "$prefix/.complete" ] || fail "$what did not build"
  export "$variable=$prefix"
  echo "windows-tests: $what in $prefix ($(($(date +%s) - t0)) s)"
}

libraries BS2V_MINGW_PREFIX "the third-party libraries"

# The Linux simulators (and the Linux service, for the end state to compare with) run beside the
# Windows programs; test.sh builds the same targets of the same preset afterwards.
step "Linux simulators and service (preset default)"
t0=$(date +%s)
log="$(mktemp /tmp/bs2v-linux-build.XXXXXX)"
bash scripts/build.sh default BS2_VORLAN bs2-sim vorlan-sim >"$log" 2>&1 ||
  fail "the Linux programs did not build: $(tail -20 "$log"; rm -f "$log")"
rm -f "$log"
echo "windows-tests: the Linux programs took $(($(date +%s) - t0)) s"

# The settings program's Qt: built once for this machine (about 10 minutes on 2 cores), then cached.
libraries BS2V_MINGW_QT_PREFIX "Qt 6 Base" --qt

step "cross-build (preset windows-mingw)"
t0=$(date +%s)
cmake --preset windows-mingw >/dev/null || fail "the windows-mingw preset did not configure"
cmake --build --preset windows-mingw -j "$jobs" || fail "the cross-build failed"
echo "windows-tests: cross-build took $(($(date +%s) - t0)) s"

# The same environment as the ctest preset's.
unset WINEPREFIX
source scripts/wine-env.sh
[ -n "$wine" ] || fail "no wine program found (Debian: wine64, wine)"
[ -n "$wineserver" ] || fail "no wineserver program found (Debian: wine64)"
export BS2V_WINE="$wine" BS2V_WINESERVER="$wineserver"

# The prefix is made once; a marker says it is complete, so an interrupted set-up starts over.
ready="$WINEPREFIX/.bs2v-ready"
if [ ! -f "$ready" ]; then
  step "preparing the Wine prefix $WINEPREFIX (once)"
  t0=$(date +%s)
  rm -rf "$WINEPREFIX"
  timeout 300 "$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot did not finish within 5 minutes"
  timeout 120 "$wineserver" -w || fail "the Wine prefix did not settle within 2 minutes"
  touch "$ready"
  echo "windows-tests: the Wine prefix took $(($(date +%s) - t0)) s"
fi

# One server for the whole run, so that no test pays for a Wine start of its own and services
# stay alive between the commands that control them; it ends with this script, taking the
# prefix's processes (and any test service left running) with it.
"$wineserver" -p || true
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# The prefix's system processes (service control manager and friends) start with the first Wine
# program and outlive it. Started here, they hold no output pipe of ctest open.
timeout 120 "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || fail "Wine does not start programs"

status=0
step "test suites under Wine"
t0=$(date +%s)
# The suites mostly wait (for Wine to start a process, for a server, for a time-out) rather than
# compute: twice as many at a time as there are cores.
ctest --preset windows-mingw -j "$((jobs * 2))" || status=1
echo "windows-tests: the suites under Wine took $(($(date +%s) - t0)) s"

step "end-to-end: BS2_VORLAN.exe against the Linux simulators"
t0=$(date +%s)
bash scripts/windows-e2e.sh || status=1
echo "windows-tests: the end-to-end test took $(($(date +%s) - t0)) s"

step "installer"
t0=$(date +%s)
bash scripts/windows-installer.sh || status=1
echo "windows-tests: the installer test took $(($(date +%s) - t0)) s"
echo "windows-tests: $(($(date +%s) - started)) s in all"

exit $status
