#!/usr/bin/env bash
# Fails when _WIN32 appears outside the paired platform files (*_win.cpp, *_linux.cpp) and the
# one Windows wrapper header.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
hits=$(grep -rn --include='*.cpp' --include='*.h' --include='*.hpp' '_WIN32' \
  Generics bs2_api vorlan_api sync service settings tools tests bench 2>/dev/null |
  grep -v -E '^[^:]*_(win|linux)\.cpp:' | grep -v -E '^Generics/WinApi\.h:' || true)
if [ -n "$hits" ]; then
  echo "_WIN32 outside the platform files:"
  echo "$hits"
  exit 1
fi
echo "platform conditionals: only in platform files"
