#!/usr/bin/env bash
# Sets up, builds and runs every test: the formatting check, the whole suite
# on the optimised build, the unit tests again under AddressSanitizer +
# UBSan, and each fuzz target for a bounded time. The closing lines name
# what failed; the last line is always "N passed, N failed".
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"
if ! "$ROOT/scripts/setup.sh"; then
  echo
  echo "FAILED: set-up (scripts/setup.sh)"
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
failures=()

# The formatting check counts as one check.
if "$ROOT/scripts/format.sh" --check; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  failures+=("formatting (scripts/format.sh --check)")
fi

# run_tree NAME [ctest arguments...]: builds the tree and runs its tests. A
# tree that does not build counts as one failure.
run_tree() {
  local tree="$1"
  shift
  if ! "$ROOT/scripts/build.sh" "$tree"; then
    failed=$((failed + 1))
    failures+=("$tree tree: the build failed")
    return
  fi
  local log
  log="$(mktemp)"
  ctest --test-dir "$ROOT/build/$tree" --output-on-failure -j "$JOBS" "$@" 2>&1 | tee "$log"
  local rc="${PIPESTATUS[0]}"
  local line names
  line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
  # The names of the failed tests, so that the closing lines say which.
  names="$(sed -n '/The following tests FAILED:/,$p' "$log" |
    sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \(.*\)$/\1/p' | paste -sd, - | sed 's/,/, /g')"
  rm -f "$log"
  local total=0 nfail=0
  if [ -n "$line" ]; then
    total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
    nfail="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
  fi
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
  if [ "$nfail" != 0 ]; then
    failures+=("$tree tree: $nfail failed${names:+ ($names)}")
  elif [ "$rc" != 0 ]; then
    # ctest failed without a failing test (no tests found, a crash of
    # ctest itself): still a failure of this tree.
    failed=$((failed + 1))
    failures+=("$tree tree: ctest exited with $rc")
  fi
}

run_tree release
run_tree asan -L unit
run_tree fuzz -L fuzz

# The interface: Vitest (with the contract test against the core's command
# table) and the browser harness in headless Chromium.
run_frontend() {
  local app="$ROOT/apps/frontend" report
  report="$(mktemp --suffix=.json)"
  (cd "$app" && TAMSU_COMMANDS_JSON="$ROOT/build/release/app/commands.json" \
    npx vitest run --reporter=default --reporter=json --outputFile.json="$report")
  local rc=$?
  local counts
  counts="$(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests)' "$report" 2>/dev/null)"
  if [ -n "$counts" ]; then
    passed=$((passed + ${counts% *}))
    failed=$((failed + ${counts#* }))
  fi
  rm -f "$report"
  if [ "$rc" != 0 ]; then
    if [ -z "$counts" ]; then failed=$((failed + 1)); fi
    failures+=("interface: vitest")
  fi
  local log
  log="$(mktemp)"
  (cd "$app" && node test/browser/run.mjs) 2>&1 | tee "$log"
  rc="${PIPESTATUS[0]}"
  local line
  line="$(grep -E '^browser: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)"
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/browser: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
  rm -f "$log"
  if [ "$rc" != 0 ]; then failures+=("interface: browser harness"); fi
}
run_frontend

echo
if [ "${#failures[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failures[@]}"
else
  echo "all passed: formatting, release, asan, fuzz, interface"
fi
echo "${passed} passed, ${failed} failed"
[ "$failed" = 0 ]
