#!/usr/bin/env bash
# Builds the interface (apps/frontend/dist, which the program embeds) with
# the type check and `vite build`; does nothing when dist/ is newer than
# every source of it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
APP="$ROOT/apps/frontend"
stamp="$APP/dist/index.html"
if [ -f "$stamp" ] && [ -z "$(find "$APP/src" "$APP/public" "$APP/index.html" "$APP/package-lock.json" \
      "$APP/vite.config.ts" "$APP/fonts.ts" "$APP/tsconfig.json" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
echo "build: interface (vite build)"
(cd "$APP" && npm run --silent build)
