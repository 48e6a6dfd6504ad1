#!/usr/bin/env bash
# Format and lint checks: clang-format for the native sources, ESLint and tsc for the UI.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files 'native/*.cpp' 'native/*.hpp' 'browser_host/*.cpp' 'bench/*.cpp')
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
npm --prefix ui run --silent lint
