#!/usr/bin/env bash
# Runs COMMAND inside a private headless Wayland session and ends the session afterwards:
#   scripts/wayland-session.sh sway|mutter|gnome|kwin COMMAND [ARGS...]
# The command sees WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP, XDG_SESSION_TYPE and
# VELMORA_TEST_COMPOSITOR (and DISPLAY plus SWAYSOCK under sway, whose XWayland starts on first
# use). The session bus is the caller's (run under dbus-run-session): mutter, GNOME Shell and
# KWin publish their D-Bus interfaces there. "gnome" is GNOME Shell (mutter with the shell's
# top bar and dialogs) with the Velmora Shell extension turned on; it needs some system bus and
# is given a private, empty one unless DBUS_SYSTEM_BUS_ADDRESS names one. When the compositor cannot start here, prints why and exits
# 77 (CTest's SKIP_RETURN_CODE; the e2e harness reads the same code).
# Under sway, VELMORA_SWAY_OUTPUTS sets the number of headless outputs (default 1) and
# VELMORA_SWAY_CONFIG holds extra config lines (output layouts, window rules).
set -euo pipefail

kind="${1:?usage: wayland-session.sh sway|mutter|gnome|kwin COMMAND...}"
shift
[ "$#" -gt 0 ] || { echo "wayland-session.sh: no command" >&2; exit 2; }

skip() {
  echo "[wayland-session] SKIP $kind: $*" >&2
  exit 77
}

work="$(mktemp -d /tmp/velmora-wl.XXXXXX)"
runtime="$work/runtime"
mkdir -m 0700 "$runtime"
compositor_pid=""
system_bus_pid=""
cleanup() {
  [ -n "$system_bus_pid" ] && kill "$system_bus_pid" 2>/dev/null
  if [ -n "$compositor_pid" ]; then
    kill -TERM "$compositor_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$compositor_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$compositor_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

wait_for_socket() {
  local name="$1"
  for _ in $(seq 150); do
    [ -S "$runtime/$name" ] && return 0
    kill -0 "$compositor_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# XWayland, as on a GNOME desktop: mutter tells its display number only in the log, and admits
# only clients with the cookie it wrote.
mutter_xwayland() {
  for _ in $(seq 150); do
    grep -q 'Using public X11 display' "$work/compositor.log" && break
    sleep 0.1
  done
  DISPLAY="$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$work/compositor.log" | head -n 1)"
  XAUTHORITY="$(ls "$runtime"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)"
  export WAYLAND_DISPLAY=wayland-velmora XDG_CURRENT_DESKTOP=GNOME DISPLAY XAUTHORITY
}

export XDG_RUNTIME_DIR="$runtime"
export XDG_SESSION_TYPE=wayland
unset WAYLAND_DISPLAY DISPLAY SWAYSOCK

case "$kind" in
  sway)
    command -v sway >/dev/null || skip "sway is not installed"
    command -v unshare >/dev/null || skip "unshare is not installed"
    cat >"$work/sway.conf" <<EOF
output * resolution 1920x1080 position 0 0 bg #2e8b57 solid_color
xwayland enable
${VELMORA_SWAY_CONFIG:-}
exec env > $work/sway.env
EOF
    # sway refuses to run as root ("Unable to drop root"); a user namespace makes it uid 1000.
    launcher=()
    [ "$(id -u)" -eq 0 ] && launcher=(unshare -U --map-user=1000 --map-group=1000)
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS="${VELMORA_SWAY_OUTPUTS:-1}" \
      XDG_CURRENT_DESKTOP=sway "${launcher[@]}" sway -c "$work/sway.conf" \
      >"$work/compositor.log" 2>&1 &
    compositor_pid=$!
    for _ in $(seq 150); do
      [ -s "$work/sway.env" ] && grep -q '^SWAYSOCK=' "$work/sway.env" && break
      kill -0 "$compositor_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '^SWAYSOCK=' "$work/sway.env" 2>/dev/null ||
      skip "sway did not start: $(tail -n 3 "$work/compositor.log" | tr '\n' ' ')"
    WAYLAND_DISPLAY="$(sed -n 's/^WAYLAND_DISPLAY=//p' "$work/sway.env")"
    DISPLAY="$(sed -n 's/^DISPLAY=//p' "$work/sway.env")"
    SWAYSOCK="$(sed -n 's/^SWAYSOCK=//p' "$work/sway.env")"
    export WAYLAND_DISPLAY DISPLAY SWAYSOCK XDG_CURRENT_DESKTOP=sway
    ;;
  mutter)
    command -v mutter >/dev/null || skip "mutter is not installed"
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || skip "mutter needs a session bus (dbus-run-session)"
    mutter --headless --wayland --wayland-display=wayland-velmora \
      --virtual-monitor 1920x1080 >"$work/compositor.log" 2>&1 &
    compositor_pid=$!
    wait_for_socket wayland-velmora ||
      skip "mutter did not start: $(tail -n 3 "$work/compositor.log" | tr '\n' ' ')"
    mutter_xwayland
    ;;
  gnome)
    command -v gnome-shell >/dev/null || skip "gnome-shell is not installed"
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || skip "GNOME Shell needs a session bus (dbus-run-session)"
    if [ -z "${DBUS_SYSTEM_BUS_ADDRESS:-}" ]; then
      cat >"$work/system.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
      { read -r DBUS_SYSTEM_BUS_ADDRESS; read -r system_bus_pid; } < <(dbus-daemon \
        --config-file="$work/system.conf" --fork --print-address=1 --print-pid=1)
      export DBUS_SYSTEM_BUS_ADDRESS
    fi
    # The Velmora Shell extension, installed for this session only and turned on as a user who
    # installed the package would; the settings service the bus starts must read the same files.
    mkdir -p "$work/data/gnome-shell/extensions" "$work/config"
    cp -r "$(cd "$(dirname "$0")/.." && pwd)/packaging/linux/gnome-shell-extension/velmora@nordvane.com" \
      "$work/data/gnome-shell/extensions/"
    export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
    dbus-update-activation-environment XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR
    NO_AT_BRIDGE=1 gnome-shell --headless --wayland --wayland-display=wayland-velmora \
      --virtual-monitor 1920x1080 >"$work/compositor.log" 2>&1 &
    compositor_pid=$!
    wait_for_socket wayland-velmora ||
      skip "gnome-shell did not start: $(tail -n 3 "$work/compositor.log" | tr '\n' ' ')"
    for _ in $(seq 150); do
      gdbus introspect --session --dest org.gnome.Shell --object-path /org/gnome/Shell >/dev/null 2>&1 && break
      sleep 0.2
    done
    gnome-extensions enable velmora@nordvane.com >/dev/null 2>&1 ||
      skip "the Velmora Shell extension cannot be enabled"
    extension_ready() {
      gdbus introspect --session --dest com.nordvane.Velmora.Shell \
        --object-path /com/nordvane/Velmora/Shell >/dev/null 2>&1
    }
    for _ in $(seq 150); do
      extension_ready && break
      kill -0 "$compositor_pid" 2>/dev/null || break
      sleep 0.2
    done
    extension_ready ||
      skip "the Velmora Shell extension did not load: $(grep -i velmora "$work/compositor.log" | tail -n 2 | tr '\n' ' ')"
    # The shell opens the overview, where no window takes the focus, once its start-up is
    # complete (it then logs "GNOME Shell started"): leave it after that.
    for _ in $(seq 150); do
      grep -q 'GNOME Shell started' "$work/compositor.log" && break
      sleep 0.2
    done
    overview() {
      gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
        --method org.freedesktop.DBus.Properties."$@"
    }
    for _ in $(seq 20); do
      overview Set org.gnome.Shell OverviewActive "<false>" >/dev/null
      sleep 0.5
      overview Get org.gnome.Shell OverviewActive | grep -q false && break
    done
    mutter_xwayland
    ;;
  kwin)
    binary="$(command -v kwin_wayland || true)"
    [ -n "$binary" ] || skip "kwin_wayland is not installed"
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || skip "KWin needs a session bus (dbus-run-session)"
    # The installed binary carries a file capability a container cannot grant; a plain copy
    # (still named kwin_wayland, which KWin checks) runs.
    mkdir "$work/bin"
    cp "$binary" "$work/bin/kwin_wayland"
    # With XWayland, as on a Plasma desktop; the program KWin starts tells its DISPLAY.
    # Screenshots for any caller: test scenarios take their pictures through KWin itself.
    KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 \
      QT_QPA_PLATFORM=offscreen XDG_CURRENT_DESKTOP=KDE "$work/bin/kwin_wayland" --virtual \
      --xwayland --no-lockscreen --no-global-shortcuts --socket wayland-velmora \
      --width 1920 --height 1080 "sh -c 'env > $work/kwin.env; exec sleep 100000'" \
      >"$work/compositor.log" 2>&1 &
    compositor_pid=$!
    wait_for_socket wayland-velmora ||
      skip "KWin did not start: $(tail -n 3 "$work/compositor.log" | tr '\n' ' ')"
    for _ in $(seq 150); do
      grep -q '^DISPLAY=' "$work/kwin.env" 2>/dev/null && break
      sleep 0.1
    done
    DISPLAY="$(sed -n 's/^DISPLAY=//p' "$work/kwin.env" 2>/dev/null)"
    export WAYLAND_DISPLAY=wayland-velmora XDG_CURRENT_DESKTOP=KDE DISPLAY
    ;;
  *)
    echo "wayland-session.sh: unknown compositor '$kind'" >&2
    exit 2
    ;;
esac
export VELMORA_TEST_COMPOSITOR="$kind"
echo "[wayland-session] $kind running: WAYLAND_DISPLAY=$WAYLAND_DISPLAY${DISPLAY:+ DISPLAY=$DISPLAY}" >&2

status=0
"$@" || status=$?
exit "$status"
