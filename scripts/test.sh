#!/usr/bin/env bash
# Installs, builds and runs every test: the regular build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer. Ends with ctest's own summary.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export QT_QPA_PLATFORM=offscreen
bash scripts/build.sh default
bash scripts/build.sh asan
status=0
ctest --preset asan -j "$(nproc)" || status=$?
ctest --preset default -j "$(nproc)" || status=$?
exit $status
