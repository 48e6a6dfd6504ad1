#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every suite:
# native unit tests (CTest), UI unit tests and lint (Vitest, ESLint), the local backend's
# tests, and the end-to-end scenarios in the real window. Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install.sh || exit 1
bash scripts/build.sh ci || exit 1

logs="$(mktemp -d)"
passed=0
failed=0
failed_suites=()

count() {
  local v
  v=$(grep -Eo "$1" "$2" | tail -n1 | grep -Eo '[0-9]+' | head -n1)
  echo "${v:-0}"
}

run_suite() {
  local name="$1"
  shift
  echo "=== $name ==="
  "$@" 2>&1 | tee "$logs/$name.log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -ne 0 ] && failed_suites+=("$name")
  return 0
}

run_suite native ctest --preset ci
run_suite lint bash scripts/lint.sh
run_suite ui npm --prefix ui test --silent
[ -f dev-backend/package.json ] && run_suite backend npm --prefix dev-backend test --silent
run_suite e2e bash e2e/run.sh

# ctest: "N tests failed out of M"; vitest: "Tests  N passed (M)" / "N failed"; node: "# pass N".
if [ -f "$logs/native.log" ]; then
  total=$(count 'out of [0-9]+' "$logs/native.log"); bad=$(count '[0-9]+ tests failed' "$logs/native.log")
  passed=$((passed + ${total:-0} - ${bad:-0})); failed=$((failed + ${bad:-0}))
fi
if [ -f "$logs/ui.log" ]; then
  passed=$((passed + $(count 'Tests +[0-9]+ passed|[0-9]+ passed' "$logs/ui.log")))
  failed=$((failed + $(count '[0-9]+ failed' "$logs/ui.log")))
fi
for suite in backend e2e; do
  [ -f "$logs/$suite.log" ] || continue
  passed=$((passed + $(count '^# pass [0-9]+' "$logs/$suite.log")))
  failed=$((failed + $(count '^# fail [0-9]+' "$logs/$suite.log")))
done

echo
if [ "${#failed_suites[@]}" -gt 0 ]; then
  echo "Failed suites: ${failed_suites[*]} (logs in $logs)"
  [ "$failed" -eq 0 ] && failed=1
fi
echo "tests: $passed passed, $failed failed"
[ "${#failed_suites[@]}" -eq 0 ]
