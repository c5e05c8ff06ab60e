#!/usr/bin/env bash
# Installs missing Debian packages, then configures and builds one preset (default: "default"),
# all of it or only the targets named after the preset.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
preset="${1:-default}"
shift || true
cd "$here"
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" -j "$(nproc)" --target "$@"
else
  cmake --build --preset "$preset" -j "$(nproc)"
fi
