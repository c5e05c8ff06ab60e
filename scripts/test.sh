#!/usr/bin/env bash
# Installs, builds and runs every test: the Windows programs cross-built and their suites,
# end-to-end and installer tests run under Wine, a short run of every fuzz target, the whole suite
# in the regular (optimised) build, the Debian package and its checks, and
# the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, so the run ends with
# that ctest summary. The exit status is non-zero when any of them failed.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export QT_QPA_PLATFORM=offscreen
jobs="$(nproc)"
status=0
run() {
  echo
  echo "==> $*"
  "$@" || { echo "==> FAILED: $*"; status=1; }
}

bash scripts/install-deps.sh || exit 1
run bash scripts/windows-tests.sh
run bash scripts/fuzz.sh
# The optimised build (what the demo and an installation run), warning-free at -O2, and its
# tests: timing at full speed differs from the sanitizers', so a test that is flaky only there
# shows here.
run bash scripts/build.sh default
run ctest --preset default -j "$jobs"
# The Debian package: built (preset "package"), checked with dpkg-deb, installed and removed in a
# private root.
run bash tests/packaging/test_deb.sh
run bash scripts/build.sh asan
run ctest --preset asan -j "$jobs"
exit $status
