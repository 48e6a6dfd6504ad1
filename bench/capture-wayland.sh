#!/usr/bin/env bash
# Wayland capture benchmarks. In a headless sway session with the desktop portal: the whole
# "capture_primary_screenshot" through the Screenshot portal and the portal's part alone,
# against grim of the same output as the bare baseline. In a headless mutter session with
# PipeWire: ScreenCast's data path (a frame of mutter's monitor stream, then the record). In
# headless GNOME Shell: the whole capture through the ScreenCast portal from a kept token,
# against the Screenshot portal with its permission granted (no grim on GNOME).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}
bash native/tests/with_sway_portal.sh "build/$preset/bench/velmora_bench_capture_wayland" \
  --benchmark_min_time=2
dbus-run-session -- bash scripts/wayland-session.sh mutter bash native/tests/with_pipewire.sh \
  "build/$preset/bench/velmora_bench_capture_screencast" --benchmark_min_time=2
# GNOME's two portals in GNOME Shell.
bash native/tests/with_gnome_screencast.sh "build/$preset/bench/velmora_bench_capture_screencast" \
  --benchmark_min_time=2 --benchmark_filter=Gnome
