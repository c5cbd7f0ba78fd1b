#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh release   normal optimised build with everything
#   scripts/build.sh asan      AddressSanitizer + UBSan build, unit tests only
#   scripts/build.sh fuzz      clang build of the libFuzzer targets
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
dir="$ROOT/build/$kind"
case "$kind" in
  # Optimised without debug information, and the sanitizer tree with line
  # tables only: both keep a clean build well inside CI's time on two cores.
  release) args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
                 "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1"
              -DTAMSU_SANITIZE=ON -DTAMSU_WITH_SPEECH=OFF) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSU_FUZZ=ON -DTAMSU_WITH_SPEECH=OFF
              -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# The program embeds the built interface.
if [ "$kind" = release ]; then "$ROOT/scripts/build-frontend.sh"; fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}"
fi
if [ "$kind" = fuzz ]; then
  cmake --build "$dir" --target fuzz_all
elif [ "$kind" = asan ]; then
  # The sanitizer tree runs the unit tests only.
  cmake --build "$dir" --target unit_tests
else
  cmake --build "$dir"
fi
