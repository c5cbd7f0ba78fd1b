#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite on the optimised
# build, the unit tests again under AddressSanitizer + UBSan, and each
# fuzz target for a bounded time.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"
set -e
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" release
"$ROOT/scripts/build.sh" asan
"$ROOT/scripts/build.sh" fuzz
set +e

passed=0; failed=0; status=0
run_ctest() {
  local dir="$1"; shift
  local log; log="$(mktemp)"
  ctest --test-dir "$ROOT/build/$dir" --output-on-failure -j "$JOBS" "$@" 2>&1 | tee "$log"
  local rc="${PIPESTATUS[0]}"
  local line; line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
  if [ -n "$line" ]; then
    local total nfail
    total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
    nfail="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
    passed=$((passed + total - nfail)); failed=$((failed + nfail))
  fi
  rm -f "$log"
  if [ "$rc" != 0 ]; then status=1; fi
}

run_ctest release
run_ctest asan -L unit
run_ctest fuzz -L fuzz

# The interface: Vitest (with the contract test against the core's command
# table) and the browser harness in headless Chromium.
run_frontend() {
  local app="$ROOT/apps/frontend" report; report="$(mktemp --suffix=.json)"
  (cd "$app" && TAMSU_COMMANDS_JSON="$ROOT/build/release/app/commands.json" \
     npx vitest run --reporter=default --reporter=json --outputFile.json="$report")
  local rc=$?
  local counts; counts="$(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests)' "$report" 2>/dev/null)"
  if [ -n "$counts" ]; then
    passed=$((passed + ${counts% *})); failed=$((failed + ${counts#* }))
  fi
  rm -f "$report"
  if [ "$rc" != 0 ]; then status=1; fi
  local log; log="$(mktemp)"
  (cd "$app" && node test/browser/run.mjs) 2>&1 | tee "$log"
  rc="${PIPESTATUS[0]}"
  local line; line="$(grep -E '^browser: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)"
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/browser: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
  rm -f "$log"
  if [ "$rc" != 0 ]; then status=1; fi
}
run_frontend
echo "${passed} passed, ${failed} failed"
exit "$status"
