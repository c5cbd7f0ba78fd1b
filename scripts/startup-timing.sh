#!/usr/bin/env bash
# Builds the program and times its start: ten starts on a fresh home folder,
# ten on a locked vault, in a private X server (docs/benchmarks-startup.md).
#   scripts/startup-timing.sh [STARTS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake --build "$ROOT/build/release" --target tamsu tamsu-startup-timing
"$ROOT/build/release/program/tamsu-startup-timing" "$ROOT/build/release/program/tamsu" "${1:-10}"
