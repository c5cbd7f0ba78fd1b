#!/usr/bin/env bash
# Builds the Debian package of the program: the release tree with every
# ggml CPU variant the program ships, then CPack's .deb of what
# `cmake --install` puts under the prefix (program/packaging/CMakeLists.txt).
#   scripts/package.sh            writes build/package/tamsu_<version>_<arch>.deb
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
# A package runs on any x86-64 processor: never the tests' tree of this
# machine's variants only.
TAMSU_GGML_VARIANTS=all "$ROOT/scripts/build.sh" release
out="$ROOT/build/package"
rm -rf "$out"
cpack -G DEB --config "$ROOT/build/release/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
