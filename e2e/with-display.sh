#!/usr/bin/env bash
# Runs a command with its own Xvfb display, a private D-Bus session and a window manager,
# so nothing leaks from or into the user's desktop.
set -euo pipefail

# A network namespace of its own: the backend can take port 8000 (the only plain-http port
# the app may reach) even when a developer's backend holds it, and nothing leaves the box.
# The default route over loopback keeps the page's online flag true.
if [ -z "${VELMORA_IN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  export VELMORA_IN_NETNS=1
  exec unshare -n bash -c 'ip link set lo up && ip route add default dev lo && exec bash "$0" "$@"' "$0" "$@"
fi

display_num=$((90 + RANDOM % 100))
while [ -e "/tmp/.X11-unix/X${display_num}" ]; do display_num=$((display_num + 1)); done
export DISPLAY=":${display_num}"

# shellcheck source=../scripts/display-ready.sh
source "$(dirname "$0")/../scripts/display-ready.sh"

Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
velmora_wait_for_x_server

export NO_AT_BRIDGE=1 GTK_A11Y=none
# Commands start once the window manager manages windows: before that it activates nothing
# and a test's first window would be left unmanaged.
export -f velmora_window_manager_ready velmora_start_window_manager
dbus-run-session -- bash -c 'velmora_start_window_manager || exit 1
  "$@"' bash "$@"
