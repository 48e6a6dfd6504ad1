#!/usr/bin/env bash
# Runs one command in a private headless sway session (scripts/wayland-session.sh) with two
# outputs, each with its own solid background, on a private session bus with the desktop
# portal backed by xdg-desktop-portal-wlr; with --no-portal the bus starts no services at
# all, so no portal answers. Exits 77 (skipped) with a reason where sway cannot start.
#   HEADLESS-2: 1280x720 at 0,0, #2e8b57    HEADLESS-1: 1920x1080 at 1280,0, #4169e1
# A window with the app_id "velmora-pattern" floats at 0,0 without a border.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
session="$here/../../scripts/wayland-session.sh"
skip() { echo "SKIPPED: $*"; exit 77; }
[ -x /usr/libexec/xdg-desktop-portal-wlr ] || skip "xdg-desktop-portal-wlr is not installed"

portal=1
if [ "${1:-}" = --no-portal ]; then portal=0; shift; export VELMORA_EXPECT_NO_PORTAL=1; fi

root=$(mktemp -d /tmp/velmora-portal.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/config/xdg-desktop-portal-wlr"
printf '[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n' \
  >"$root/config/xdg-desktop-portal-wlr/config"
export XDG_CONFIG_HOME="$root/config" NO_AT_BRIDGE=1 VELMORA_SWAY_OUTPUTS=2
export VELMORA_SWAY_CONFIG='output HEADLESS-2 resolution 1280x720 position 0 0 bg #2e8b57 solid_color
output HEADLESS-1 resolution 1920x1080 position 1280 0 bg #4169e1 solid_color
default_border none
default_floating_border none
for_window [app_id="velmora-pattern"] floating enable, move absolute position 0 0'

bus_args=()
if [ $portal = 0 ]; then
  # The standard session bus, less every place it starts services from.
  sed -e '/standard_session_servicedirs/d' -e '/<servicedir>/d' /usr/share/dbus-1/session.conf \
    >"$root/bus.conf"
  bus_args=(--config-file="$root/bus.conf")
fi

# Inside the session: the portal backend sees the compositor, the frontend is started by
# the bus on the first call. The bus and its services talk on standard error: into a log,
# with the command's own errors kept on fd 3.
inner='
  portal=$1 log=$2; shift 2
  backend="" pw=""
  if [ "$portal" = 1 ]; then
    dbus-update-activation-environment XDG_RUNTIME_DIR WAYLAND_DISPLAY DISPLAY SWAYSOCK \
      XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_CONFIG_HOME
    # The wlroots backend will not run without PipeWire (for its ScreenCast); started here,
    # owning its name before the frontend looks for it.
    pipewire >"$log.pipewire" 2>&1 &
    pw=$!
    for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
    /usr/libexec/xdg-desktop-portal-wlr >"$log.xdpw" 2>&1 &
    backend=$!
    for _ in $(seq 100); do
      gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.impl.portal.desktop.wlr \
        2>/dev/null | grep -q true && break
      sleep 0.1
    done
    for _ in $(seq 100); do
      gdbus introspect --session --dest org.freedesktop.portal.Desktop \
        --object-path /org/freedesktop/portal/desktop 2>/dev/null | grep -q portal.Screenshot && break
      sleep 0.1
    done
  fi
  status=0
  "$@" 2>&3 || status=$?
  [ -n "$backend" ] && kill "$backend" $pw 2>/dev/null
  # The frontend starts the document portal, which mounts itself in the runtime folder.
  if mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null; then
    fusermount3 -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || fusermount -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || umount -l "$XDG_RUNTIME_DIR/doc" || true
  fi
  if [ $status -ne 0 ] && [ $status -ne 77 ]; then tail -n 20 "$log.xdpw" 2>/dev/null; fi
  exit $status'
exec 3>&2
status=0
dbus-run-session "${bus_args[@]}" -- bash "$session" sway bash -c "$inner" bash "$portal" "$root/log" "$@" \
  2>"$root/bus.log" || status=$?
if [ $status -eq 77 ]; then grep -h "SKIP" "$root/bus.log" || true; fi
if [ $status -ne 0 ] && [ $status -ne 77 ]; then tail -n 30 "$root/bus.log"; fi
exit $status
