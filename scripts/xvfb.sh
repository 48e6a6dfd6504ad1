# Sourced: starts a private Xvfb display and a window manager when there is no display.
# Sets DISPLAY and registers cleanup; HEADLESS=1 tells the caller it owns the display.
HEADLESS=0
if [ -z "${DISPLAY:-}" ]; then
  HEADLESS=1
  n=$((90 + RANDOM % 100))
  while [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
  export DISPLAY=":${n}"
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  VELMORA_XVFB_PID=$!
  # shellcheck source=display-ready.sh
  source "$(dirname "${BASH_SOURCE[0]}")/display-ready.sh"
  velmora_wait_for_x_server
  velmora_start_window_manager
fi
