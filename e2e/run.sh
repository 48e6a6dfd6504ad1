#!/usr/bin/env bash
# Runs the end-to-end scenarios against the real app (default: every scenario file).
set -euo pipefail
cd "$(dirname "$0")"
[ "$#" -eq 0 ] && set -- tests/*.test.mjs
exec bash ./with-display.sh node --test --test-concurrency=1 --test-timeout=300000 "$@"
