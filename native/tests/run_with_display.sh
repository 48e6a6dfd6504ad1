#!/usr/bin/env bash
# Runs one test program on a private Xvfb display with openbox and a session bus, once
# openbox has announced itself (tests activate windows through it).
set -euo pipefail
exec bash "$(dirname "$0")/../../e2e/with-display.sh" bash -c '
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW && break
    sleep 0.05
  done
  exec "$@"' bash "$@"
