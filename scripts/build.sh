#!/usr/bin/env bash
# Builds the UI layer, packs it into the program and builds the native targets.
# Usage: scripts/build.sh [cmake preset]   (default: release; CI uses "ci")
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"

(cd ui && npm run build --silent)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
