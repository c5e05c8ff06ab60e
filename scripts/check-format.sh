#!/usr/bin/env bash
# Fails when a C++ file of the repository is not formatted as .clang-format says.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
command -v clang-format >/dev/null || { echo "clang-format not installed"; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.h')
else
  mapfile -t files < <(find Generics bs2_api vorlan_api sync service settings tools tests bench fuzz \
    -name '*.cpp' -o -name '*.h' 2>/dev/null)
fi
out="$(clang-format --dry-run "${files[@]}" 2>&1 | grep 'warning:' || true)"
if [ -n "$out" ]; then
  echo "not formatted (run clang-format -i on these):"
  echo "$out" | cut -d: -f1 | sort -u
  exit 1
fi
echo "formatting: ${#files[@]} files clean"
