#!/usr/bin/env bash
# How ctest runs a Windows test program: under Wine, its output passed through.
#   scripts/wine-run.sh WINE PROGRAM [ARGS...]
# Now and then, under load, Wine ends a program before the program's first instruction: a failure
# at once, and not one byte of output. That is Wine not starting it, not the program failing, so
# it is said and the program is started once more. Every test program writes a line before
# anything else (Google Test's main and QtTest's both do), so a program that ran and failed is
# never run twice: its failure stands.
set -u
wine="$1"
shift
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT

"$wine" "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if [ "$rc" != 0 ] && [ ! -s "$log" ]; then
  echo "wine-run: Wine ended $1 before it started (exit status $rc, no output); starting it once more"
  "$wine" "$@" 2>&1
  rc=$?
fi
exit "$rc"
