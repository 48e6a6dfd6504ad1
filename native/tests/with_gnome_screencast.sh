#!/usr/bin/env bash
# Runs one command in a private headless GNOME Shell session (scripts/wayland-session.sh
# gnome, 1920x1080) with PipeWire, WirePlumber and the desktop portal backed by
# xdg-desktop-portal-gnome, on the desktop (the overview GNOME opens with is left). The
# command may answer GNOME's dialogs with native/tests/gnome_remote_input.py. Exits 77
# (skipped) with a reason where GNOME Shell or its portal cannot start.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
skip() { echo "SKIPPED: $*"; exit 77; }
[ -x /usr/libexec/xdg-desktop-portal-gnome ] || skip "xdg-desktop-portal-gnome is not installed"
root=$(mktemp -d /tmp/velmora-gnome-cast.XXXXXX)
trap 'rm -rf "$root"' EXIT
# The portal's permission store (and the restore data GNOME keeps there) in the run's own folders.
export XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" NO_AT_BRIDGE=1 VELMORA_GNOME_INPUT="$here/gnome_remote_input.py"
inner='
  log=$1; shift
  pipewire >"$log.pipewire" 2>&1 &
  pw=$!
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
  wireplumber >"$log.wireplumber" 2>&1 &
  wp=$!
  dbus-update-activation-environment XDG_RUNTIME_DIR WAYLAND_DISPLAY DISPLAY XAUTHORITY \
    XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_CONFIG_HOME XDG_DATA_HOME
  for _ in $(seq 120); do
    gdbus introspect --session --dest org.freedesktop.portal.Desktop \
      --object-path /org/freedesktop/portal/desktop 2>/dev/null | grep -q portal.ScreenCast && break
    sleep 0.5
  done
  status=0
  if gdbus introspect --session --dest org.freedesktop.portal.Desktop \
      --object-path /org/freedesktop/portal/desktop 2>/dev/null | grep -q portal.ScreenCast; then
    /usr/bin/python3 "$VELMORA_GNOME_INPUT" key 0xff1b
    VELMORA_GNOME_SCREENCAST=1 "$@" 2>&3 || status=$?
  else
    echo "SKIPPED: the GNOME screen cast portal did not start" >&3
    status=77
  fi
  kill $wp $pw 2>/dev/null
  # The frontend starts the document portal, which mounts itself in the runtime folder.
  if mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null; then
    fusermount3 -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || umount -l "$XDG_RUNTIME_DIR/doc" || true
  fi
  exit $status'
exec 3>&2
status=0
dbus-run-session -- bash "$here/../../scripts/wayland-session.sh" gnome bash -c "$inner" bash \
  "$root/log" "$@" 2>"$root/bus.log" || status=$?
if [ $status -eq 77 ]; then grep -h "SKIP" "$root/bus.log" || true; fi
if [ $status -ne 0 ] && [ $status -ne 77 ]; then tail -n 30 "$root/bus.log"; fi
exit $status
