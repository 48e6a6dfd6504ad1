#!/usr/bin/env bash
# Installs what is missing, builds, starts the local backend (seeded) and runs the app
# against it. Without a display the app runs under Xvfb and a screenshot is saved to
# .run/screenshot.png. VELMORA_RUN_SECONDS=N ends the run after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install.sh
# A release build that may reach the local backend (release builds may not).
bash scripts/build.sh dev

run_dir="$root/.run"
mkdir -p "$run_dir/data" "$run_dir/cache" "$run_dir/runtime"
chmod 700 "$run_dir/runtime"
app_data="$run_dir/data/com.nordvane.velmora"

pids=()
cleanup() {
  # Each child leads its own process group, so its own children go with it.
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  [ -n "${VELMORA_WM_PID:-}" ] && kill "$VELMORA_WM_PID" 2>/dev/null || true
  [ -n "${VELMORA_XVFB_PID:-}" ] && kill "$VELMORA_XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The local backend, seeded once into its own database; the app's data dir is pointed at it.
setsid npm start --silent --prefix dev-backend -- --seed --db "$run_dir/backend.sqlite" \
  --write-client-config "$app_data" >"$run_dir/backend.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$run_dir/backend.log" && break
  sleep 0.2
done
if ! grep -q "listening on" "$run_dir/backend.log"; then
  echo "The local backend did not start:" >&2
  cat "$run_dir/backend.log" >&2
  exit 1
fi
sed -n '1,40p' "$run_dir/backend.log"

# shellcheck source=xvfb.sh
source scripts/xvfb.sh

export XDG_DATA_HOME="$run_dir/data" XDG_CACHE_HOME="$run_dir/cache" XDG_RUNTIME_DIR="$run_dir/runtime"
app_cmd=("$root/build/dev/bin/velmora-desktop")
if [ "$HEADLESS" = 1 ]; then
  # A throwaway display has no accessibility bus or session bus of its own.
  export NO_AT_BRIDGE=1 GTK_A11Y=none
  command -v dbus-run-session >/dev/null && app_cmd=(dbus-run-session -- "${app_cmd[@]}")
fi
setsid "${app_cmd[@]}" &
app_pid=$!
pids+=("$app_pid")

if [ "$HEADLESS" = 1 ]; then
  sleep 8
  import -window root "$run_dir/screenshot.png" && echo "Screenshot saved to $run_dir/screenshot.png"
fi
if [ -n "${VELMORA_RUN_SECONDS:-}" ]; then
  sleep "$VELMORA_RUN_SECONDS"
  exit 0
fi
wait "$app_pid"
