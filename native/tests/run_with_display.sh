#!/usr/bin/env bash
# Runs one test program on a private Xvfb display with openbox and a session bus; the display
# fixture starts it only once openbox manages windows (tests activate windows through it).
set -euo pipefail
exec bash "$(dirname "$0")/../../e2e/with-display.sh" "$@"
