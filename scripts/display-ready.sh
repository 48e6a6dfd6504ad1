# Sourced: waits for a private X server and starts the window manager on it, returning only
# once the window manager manages windows. Both waits are bounded by time, not by tries: on a
# loaded machine every try is slow, and a window manager started before the server accepts
# connections ends at once, so it is started again until it holds.

# Usage: velmora_wait_for_x_server [seconds]
velmora_wait_for_x_server() {
  local deadline=$((SECONDS + ${1:-60}))
  until xdpyinfo >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "The X server on $DISPLAY did not start" >&2
      return 1
    fi
    sleep 0.1
  done
}

# True once openbox has announced itself: it selects the root window's redirect before it
# lists what it supports, so a window mapped from now on is managed.
velmora_window_manager_ready() {
  xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW
}

# Usage: velmora_start_window_manager [seconds]; sets VELMORA_WM_PID.
velmora_start_window_manager() {
  local deadline=$((SECONDS + ${1:-90}))
  openbox >/dev/null 2>&1 &
  VELMORA_WM_PID=$!
  until velmora_window_manager_ready; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "The window manager on $DISPLAY did not start" >&2
      return 1
    fi
    if ! kill -0 "$VELMORA_WM_PID" 2>/dev/null; then
      openbox >/dev/null 2>&1 &
      VELMORA_WM_PID=$!
    fi
    sleep 0.1
  done
}
