#!/usr/bin/env bash
# Installs, builds and runs every test: the Windows programs cross-built and their suites,
# end-to-end and installer tests run under Wine, a short run of every fuzz target, the whole suite
# in the regular (optimised) build with clang-tidy on the sources the change touches, the Debian packages and their checks, the packaged service
# booted in a Debian container, and the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, so the run ends with that ctest summary. The exit status is non-zero when any of them failed.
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
# clang-tidy on the sources the change touches (scripts/tidy.sh --all checks every one).
run bash scripts/tidy.sh
run ctest --preset default -j "$jobs"
# The Debian packages: built (preset "package"), checked with dpkg-deb and lintian, installed,
# upgraded and removed in a private root.
run bash tests/packaging/test_deb.sh
# The service as installed, in a booted Debian (tests/packaging/test_boot.sh). It spends most of
# its two minutes waiting for the service's schedule, so it runs beside the sanitizer build.
boot_log="$here/build/boot-test.log"
echo
echo "==> bash tests/packaging/test_boot.sh (beside the sanitizer build; its output follows it)"
bash tests/packaging/test_boot.sh >"$boot_log" 2>&1 &
boot_pid=$!
run bash scripts/build.sh asan
boot_status=0
wait "$boot_pid" || boot_status=$?
echo
echo "==> bash tests/packaging/test_boot.sh"
cat "$boot_log"
[ "$boot_status" -eq 0 ] || { echo "==> FAILED: bash tests/packaging/test_boot.sh"; status=1; }
run ctest --preset asan -j "$jobs"
exit $status
