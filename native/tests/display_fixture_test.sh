#!/usr/bin/env bash
# The display fixture on a loaded machine: an X server and a window manager that are slow to
# come up. The command under test must find a managing window manager, never start before it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
slow="$(mktemp -d)"
trap 'rm -rf "$slow"' EXIT
real_xvfb="$(command -v Xvfb)"
real_openbox="$(command -v openbox)"
# A server slower to accept connections than the former fixed wait (50 tries of xdpyinfo):
# a window manager started before it fails to connect and ends.
printf '#!/bin/sh\nsleep 15\nexec %s "$@"\n' "$real_xvfb" >"$slow/Xvfb"
printf '#!/bin/sh\nsleep 2\nexec %s "$@"\n' "$real_openbox" >"$slow/openbox"
chmod +x "$slow/Xvfb" "$slow/openbox"

PATH="$slow:$PATH" bash "$here/run_with_display.sh" bash -c '
  xprop -root _NET_SUPPORTED | grep -q _NET_ACTIVE_WINDOW || { echo "started before the window manager"; exit 1; }
  echo "window manager ready"'
