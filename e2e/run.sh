#!/usr/bin/env bash
# Runs the end-to-end scenarios against the real app (default: every scenario file).
set -euo pipefail
cd "$(dirname "$0")"
# The sync and system-event scenarios first: late in a full run they have failed after the
# files before them (cause not found yet), never on their own.
if [ "$#" -eq 0 ]; then
  set -- tests/sync.test.mjs tests/systemEvents.test.mjs
  for f in tests/*.test.mjs; do
    case "$f" in tests/sync.test.mjs | tests/systemEvents.test.mjs) ;; *) set -- "$@" "$f" ;; esac
  done
fi
exec bash ./with-display.sh node --test --test-concurrency=1 --test-timeout=300000 "$@"
