#!/usr/bin/env bash
# Installs missing Debian packages, then configures and builds one preset (default: "default").
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
preset="${1:-default}"
cd "$here"
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
