#!/usr/bin/env bash
# Two monitors under Xorg with the dummy driver (Xvfb has only one): DUMMY0 1280×1024 at
# the left, DUMMY1 1920×1080 to its right and primary. Runs the X11 capture tests that
# need them; exits 77 (skipped) when Xorg cannot start here.
set -euo pipefail
tests_bin="$1"
work="$(mktemp -d)"
trap 'kill "${xorg_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cat > "$work/dummy.conf" <<'CONF'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "m0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "s0"
  Device "dummy"
  Monitor "m0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1080
  EndSubSection
EndSection
CONF
command -v Xorg >/dev/null || exit 77
display_num=$((200 + RANDOM % 100))
while [ -e "/tmp/.X11-unix/X${display_num}" ]; do display_num=$((display_num + 1)); done
export DISPLAY=":${display_num}"
Xorg "$DISPLAY" -noreset -nolisten tcp -logfile "$work/xorg.log" -config "$work/dummy.conf" >/dev/null 2>&1 &
xorg_pid=$!
for _ in $(seq 50); do xrandr >/dev/null 2>&1 && break; sleep 0.1; done
xrandr >/dev/null 2>&1 || { echo "Xorg with the dummy driver did not start"; exit 77; }
xrandr --newmode 1920x1080_dummy 173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync
xrandr --addmode DUMMY1 1920x1080_dummy
xrandr --output DUMMY0 --mode 1280x1024 --pos 0x0 --output DUMMY1 --mode 1920x1080_dummy --pos 1280x0 --primary
xrandr --listmonitors
VELMORA_TEST_TWO_MONITORS=1 "$tests_bin" --gtest_filter='CaptureX11TwoMonitors.*'
