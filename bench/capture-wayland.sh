#!/usr/bin/env bash
# Wayland capture benchmark in a headless sway session with the desktop portal: the whole
# "capture_primary_screenshot" through the portal and the portal's part alone, against
# grim of the same output as the bare baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/${1:-ci}/bench/velmora_bench_capture_wayland
exec bash native/tests/with_sway_portal.sh "$bin" --benchmark_min_time=2
