#!/usr/bin/env bash
# Builds the interface (apps/frontend/dist, which the program embeds): its
# types from the core's command table when a release tree has written one
# (build/release/app/commands.json) and its licence list when it has one
# (licenses.json beside it), the type check and `vite build`; does
# nothing when dist/ is newer than every source of it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
APP="$ROOT/apps/frontend"
stamp="$APP/dist/index.html"
table="${TAMSU_COMMANDS_JSON:-$ROOT/build/release/app/commands.json}"
sources=("$APP/src" "$APP/public" "$APP/contract" "$APP/index.html" "$APP/package-lock.json"
  "$APP/vite.config.ts" "$APP/fonts.ts" "$APP/tsconfig.json")
licenses="${TAMSU_LICENSES_JSON:-$ROOT/build/release/app/licenses.json}"
if [ -f "$table" ]; then sources+=("$table"); fi
if [ -f "$licenses" ]; then sources+=("$licenses"); fi
if [ -f "$stamp" ] && [ -z "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
echo "build: interface (vite build)"
(cd "$APP" && TAMSU_COMMANDS_JSON="$table" TAMSU_LICENSES_JSON="$licenses" npm run --silent build)
