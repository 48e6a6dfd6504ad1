#!/usr/bin/env bash
# Runs one command in a private headless GNOME Shell session (it needs some system bus: a
# private, empty one) with the desktop portal backed by xdg-desktop-portal-gnome, three
# times: with the screenshot permission of programs outside a sandbox set to "yes", then
# "no" (what the person would have answered to GNOME's question), then removed, the
# answer in VELMORA_GNOME_CONSENT (yes, no, unset). One session for the three: the portal
# takes a minute to come up here. Exits 77 (skipped) with a reason where GNOME Shell or
# its portal cannot start.
set -euo pipefail
skip() { echo "SKIPPED: $*"; exit 77; }
command -v gnome-shell >/dev/null || skip "gnome-shell is not installed"
[ -x /usr/libexec/xdg-desktop-portal-gnome ] || skip "xdg-desktop-portal-gnome is not installed"

root=$(mktemp -d /tmp/velmora-gnome.XXXXXX)
mkdir -m 0700 "$root/run"
sys_pid=""
cleanup() {
  [ -n "$sys_pid" ] && kill "$sys_pid" 2>/dev/null
  mountpoint -q "$root/run/doc" 2>/dev/null && { fusermount3 -u "$root/run/doc" 2>/dev/null || umount -l "$root/run/doc" || true; }
  rm -rf "$root"
}
trap cleanup EXIT
cat >"$root/system.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=$root</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
{ read -r sys_address; read -r sys_pid; } < <(dbus-daemon --config-file="$root/system.conf" --fork --print-address=1 --print-pid=1)
export DBUS_SYSTEM_BUS_ADDRESS="$sys_address" XDG_RUNTIME_DIR="$root/run" XDG_CURRENT_DESKTOP=GNOME \
  XDG_SESSION_TYPE=wayland NO_AT_BRIDGE=1 XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
unset DISPLAY WAYLAND_DISPLAY

inner='
  root=$1; shift
  gnome-shell --headless --wayland --no-x11 --wayland-display=wayland-velmora \
    --virtual-monitor 1280x720 >"$root/shell.log" 2>&1 &
  shell=$!
  for _ in $(seq 150); do [ -S "$XDG_RUNTIME_DIR/wayland-velmora" ] && break; kill -0 $shell 2>/dev/null || break; sleep 0.2; done
  if [ ! -S "$XDG_RUNTIME_DIR/wayland-velmora" ]; then
    echo "SKIPPED: gnome-shell did not start: $(tail -n 3 "$root/shell.log" | tr "\n" " ")"; exit 77
  fi
  export WAYLAND_DISPLAY=wayland-velmora
  dbus-update-activation-environment XDG_RUNTIME_DIR WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
  store="--dest org.freedesktop.impl.portal.PermissionStore --object-path /org/freedesktop/impl/portal/PermissionStore"
  # The frontend takes a while to find its backends here: wait until it offers Screenshot
  # (the permission store is started on the way).
  gdbus call --session $store --method org.freedesktop.impl.portal.PermissionStore.GetPermission \
    screenshot screenshot "" >/dev/null 2>&1 || true
  for _ in $(seq 120); do
    gdbus introspect --session --dest org.freedesktop.portal.Desktop \
      --object-path /org/freedesktop/portal/desktop 2>/dev/null | grep -q portal.Screenshot && break
    sleep 0.5
  done
  gdbus introspect --session --dest org.freedesktop.portal.Desktop \
    --object-path /org/freedesktop/portal/desktop 2>/dev/null | grep -q portal.Screenshot ||
    { echo "SKIPPED: the GNOME screenshot portal did not start"; kill $shell; exit 77; }
  status=0
  for answer in yes no unset; do
    if [ $answer = unset ]; then
      gdbus call --session $store --method org.freedesktop.impl.portal.PermissionStore.DeletePermission \
        screenshot screenshot "" >/dev/null
    else
      gdbus call --session $store --method org.freedesktop.impl.portal.PermissionStore.SetPermission \
        screenshot true screenshot "" "[\"$answer\"]" >/dev/null
    fi
    echo "--- answer: $answer"
    VELMORA_GNOME_CONSENT=$answer "$@" 2>&3 || status=$?
  done
  kill $shell 2>/dev/null
  mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null && { fusermount3 -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || umount -l "$XDG_RUNTIME_DIR/doc" || true; }
  exit $status'
exec 3>&2
status=0
dbus-run-session -- bash -c "$inner" bash "$root" "$@" \
  2>"$root/bus.log" || status=$?
if [ $status -ne 0 ] && [ $status -ne 77 ]; then tail -n 30 "$root/bus.log"; tail -n 10 "$root/shell.log"; fi
exit $status
