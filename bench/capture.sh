#!/usr/bin/env bash
# Capture benchmark on its own 1920 × 1080 X server: the main-thread block of
# "capture_primary_screenshot" against a bare XShm grab + PNG encode, and the WebP step.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/${1:-ci}/bench/velmora_bench_capture
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$bin" --benchmark_counters_tabular=true
