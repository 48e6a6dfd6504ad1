#!/usr/bin/env bash
# Installs every system and npm dependency of the project on Debian 12.
# Safe to run again: apt and npm skip what is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  # toolchain
  build-essential cmake pkg-config ninja-build clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # shell
  libwebkit2gtk-4.1-dev libgtk-3-dev libdbusmenu-glib-dev nlohmann-json3-dev
  libbrotli-dev libcurl4-openssl-dev libsodium-dev libpng-dev libwebp-dev libnotify-dev
  # the web process sandbox (WebKit starts them from fixed paths; the app checks them first)
  bubblewrap xdg-dbus-proxy
  # X11 services
  libx11-dev libxi-dev libxss-dev libxrandr-dev libxext-dev libxres-dev libxtst-dev libxcb-res0-dev
  libxcb-record0-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-shm0-dev libxcb-randr0-dev
  # running and testing the real window
  xvfb xauth openbox webkit2gtk-driver dbus-x11 xdotool imagemagick minisign
  x11-utils x11-xserver-utils wmctrl fonts-dejavu-core hyperfine
  # a headless StatusNotifierWatcher for tray tests; several monitors under Xorg's dummy driver
  haskell-status-notifier-item-utils xserver-xorg-core xserver-xorg-video-dummy
  # Wayland: protocol code for the services, and headless sessions for their tests
  libwayland-dev wayland-protocols plasma-wayland-protocols
  sway swayidle foot wtype xwayland mutter kwin-wayland gnome-shell
  xdg-desktop-portal xdg-desktop-portal-wlr grim
  # screenshots through the desktop portal (GNOME's backend; ScreenCast frames read with
  # libpipewire, PipeWire and WirePlumber for its tests; GNOME's dialogs answered through mutter's
  # RemoteDesktop, and KWin's screenshots taken, from Debian's python3 with gi) and the preview
  # overlay on layer-shell
  xdg-desktop-portal-gnome pipewire pipewire-bin wireplumber libpipewire-0.3-dev libgtk-layer-shell-dev
  python3-gi gir1.2-glib-2.0
  # camera capture
  libv4l-dev libjpeg-dev
  # emoji of the environment switcher in screenshots; the timer sounds (ui/assets/make-sounds.sh)
  fonts-noto-color-emoji sox libsox-fmt-mp3 bc
  # node for the UI build, the e2e harness and the local backend
  sqlite3 curl ca-certificates iproute2
)
# The machine image ships Node.js 20 with npm; Debian's own is the fallback.
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[install] apt packages: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Each JavaScript package keeps its own lock file; npm ci only when the tree is stale.
for dir in ui e2e dev-backend; do
  [ -f "$dir/package.json" ] || continue
  stamp="$dir/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "[install] npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
done
