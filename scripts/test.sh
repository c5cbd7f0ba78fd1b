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
echo "${passed} passed, ${failed} failed"
exit "$status"
