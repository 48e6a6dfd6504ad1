#!/usr/bin/env bash
# Runs one command with PipeWire and WirePlumber (which links a stream to the node it asks
# for) running in the caller's XDG_RUNTIME_DIR, as a desktop session has them, with the
# session's stores in a folder of the run's own; meant inside scripts/wayland-session.sh.
# Exits 77 (skipped) with a reason where PipeWire cannot start.
set -uo pipefail
skip() { echo "SKIPPED: $*"; exit 77; }
command -v pipewire >/dev/null || skip "pipewire is not installed"
command -v wireplumber >/dev/null || skip "wireplumber is not installed"
log=$(mktemp -d /tmp/velmora-pw.XXXXXX)
pw="" wp=""
cleanup() {
  [ -n "$wp" ] && kill "$wp" 2>/dev/null
  [ -n "$pw" ] && kill "$pw" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$log"
}
trap cleanup EXIT
# The desktop's stores (the portal permission store, WirePlumber's state) in a folder of the
# run's own, never the user's: services the bus starts from here on take it.
mkdir -p "$log/data" "$log/state"
export XDG_DATA_HOME="$log/data" XDG_STATE_HOME="$log/state"
dbus-update-activation-environment XDG_DATA_HOME XDG_STATE_HOME 2>/dev/null || true
pipewire >"$log/pipewire.log" 2>&1 &
pw=$!
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || skip "pipewire did not start: $(tail -n 2 "$log/pipewire.log" | tr '\n' ' ')"
wireplumber >"$log/wireplumber.log" 2>&1 &
wp=$!
status=0
"$@" || status=$?
if [ $status -ne 0 ] && [ $status -ne 77 ]; then tail -n 15 "$log/wireplumber.log" "$log/pipewire.log"; fi
exit $status
