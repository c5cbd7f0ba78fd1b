#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh KIND [--configure]   (--configure: only configure it)
#   scripts/build.sh release   normal optimised build with everything
#   scripts/build.sh asan      clang build with AddressSanitizer + UBSan: the
#                              unit tests, and the fuzz targets on libFuzzer
#   scripts/build.sh fuzz      clang build of only the libFuzzer targets
#   scripts/build.sh release --target NAME...   only those targets of the
#                              tree and what they need (scripts/test.sh
#                              builds the window tests' first)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
configure_only=0
if [ "${2:-}" = --configure ]; then configure_only=1; fi
targets=()
if [ "${2:-}" = --target ]; then targets=("${@:3}"); fi
dir="$ROOT/build/$kind"
case "$kind" in
  # Optimised without debug information, and the sanitizer tree with line
  # tables only: both keep a clean build well inside CI's time on two cores.
  # The test programs' own files are not optimised (-O0 in both trees, still
  # instrumented under the sanitizers): their compile is half of each tree's,
  # and the time the tests run is spent in the libraries, which keep the
  # tree's level (docs/ci-time.md).
  release) args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
                 "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DTAMSU_TEST_COMPILE_OPTIONS=-O0) ;;
  # One clang tree serves the unit tests under the sanitizers and the fuzz
  # targets, which link the same instrumented objects.
  asan) args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
              -DTAMSU_TEST_COMPILE_OPTIONS=-O0 -DTAMSU_SANITIZE=ON -DTAMSU_WITH_SPEECH=OFF
              -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSU_FUZZ=ON -DTAMSU_WITH_SPEECH=OFF
              -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# The program embeds the built interface, whose types come from the
# command table the tree writes, and whose About section counts the licence
# list: a configured tree writes both first, so that a row added since the
# last build reaches the interface's types.
if [ "$kind" = release ] && [ "$configure_only" = 0 ]; then
  if [ -f "$dir/build.ninja" ]; then cmake --build "$dir" --target commands_json third_party_licenses; fi
  "$ROOT/scripts/build-frontend.sh"
fi
# A tree configured with other settings (another compiler, say) starts
# afresh: the settings are recorded beside the tree. A tree from before the
# record is kept when its compiler is the one wanted.
settings="$dir/.tamsu-build-settings"
if [ -f "$dir/build.ninja" ]; then
  if [ -f "$settings" ]; then
    stale=$([ "$(cat "$settings")" != "${args[*]}" ] && echo 1 || echo 0)
  else
    compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")"
    wants_clang=$([ "$kind" = release ] && echo 0 || echo 1)
    has_clang=$([[ "$compiler" == *clang* ]] && echo 1 || echo 0)
    stale=$([ "$wants_clang" != "$has_clang" ] && echo 1 || echo 0)
    if [ "$stale" = 0 ]; then printf '%s' "${args[*]}" >"$settings"; fi
  fi
  if [ "$stale" = 1 ]; then
    echo "build: the $kind tree was configured with other settings; configuring it afresh"
    rm -rf "$dir"
  fi
fi
# ggml's CPU variants: all of them, as the program ships, unless the caller
# asks for only those this machine loads (TAMSU_GGML_VARIANTS=here, which
# scripts/test.sh sets: its tree only runs the tests). A change of this
# setting reconfigures the tree without starting it afresh.
# The same goes for the unit tests the release tree leaves to a sanitizer
# tree (TAMSU_UNIT_TESTS_ELSEWHERE: the list that tree wrote, which
# scripts/test.sh passes; unset, the tree builds and runs all of its own).
variants=()
if [ "$kind" = release ]; then
  variants=("-DTAMSU_GGML_CPU_VARIANTS_BUILT=${TAMSU_GGML_VARIANTS:-all}"
            "-DTAMSU_UNIT_TESTS_ELSEWHERE=${TAMSU_UNIT_TESTS_ELSEWHERE:-}")
fi
configured=0
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" "${variants[@]}"
  printf '%s' "${args[*]}" >"$settings"
  configured=1
elif [ "$kind" = release ] &&
  { ! grep -qx "TAMSU_GGML_CPU_VARIANTS_BUILT:STRING=${TAMSU_GGML_VARIANTS:-all}" "$dir/CMakeCache.txt" ||
    ! grep -qx "TAMSU_UNIT_TESTS_ELSEWHERE:FILEPATH=${TAMSU_UNIT_TESTS_ELSEWHERE:-}" "$dir/CMakeCache.txt"; }; then
  cmake -S "$ROOT" -B "$dir" "${variants[@]}"
  configured=1
fi
if [ "$configure_only" = 1 ]; then
  # Configured again even when nothing asks for it, so that what the
  # configuration writes (the tree's list of unit test programs) is current.
  if [ "$configured" = 0 ]; then cmake -S "$ROOT" -B "$dir" >/dev/null; fi
  exit 0
fi
if [ "$kind" = fuzz ]; then
  cmake --build "$dir" --target fuzz_all
elif [ "$kind" = asan ]; then
  # The sanitizer tree runs the unit tests and the fuzz targets only.
  cmake --build "$dir" --target unit_tests fuzz_all
elif [ "${#targets[@]}" -gt 0 ]; then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
