#!/usr/bin/env bash
# Sets up, builds and starts Tamsu.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" release
exec "$ROOT/build/release/program/tamsu" "$@"
