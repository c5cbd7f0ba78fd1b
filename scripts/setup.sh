#!/usr/bin/env bash
# Installs what the build and the tests need: the Debian packages listed in
# deps/apt.txt (only those missing) and the npm tarballs listed in
# deps/npm.txt (unpacked into third_party/npm, which git ignores).
# Safe to run again: it does nothing when everything is in place.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

read_list() {
  grep -v '^[[:space:]]*#' "$1" | sed 's/[[:space:]]*#.*//' | awk 'NF {print $1}'
}

missing=()
for pkg in $(cat "$ROOT"/deps/apt*.txt | grep -v '^[[:space:]]*#' | awk 'NF {print $1}'); do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  if [ "$status" != "installed" ]; then missing+=("$pkg"); fi
done
# Node.js and npm may come with the machine from elsewhere than Debian;
# Debian's are installed only when there is none.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

NPM_DIR="$ROOT/third_party/npm"
mkdir -p "$NPM_DIR"
for spec in $(read_list "$ROOT/deps/npm.txt"); do
  dest="$NPM_DIR/$spec"
  if [ -f "$dest/.unpacked" ]; then continue; fi
  echo "setup: fetching npm package $spec"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$tmp"/*.tgz -C "$dest"
  rm -rf "$tmp"
  touch "$dest/.unpacked"
done

# The interface's npm packages, exactly as package-lock.json lists them;
# `npm ci` runs only when the lock file changed since the last install.
FRONTEND="$ROOT/apps/frontend"
lock_sum="$(sha256sum "$FRONTEND/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$FRONTEND/node_modules/.tamsu-lock-sum" 2>/dev/null)" != "$lock_sum" ]; then
  echo "setup: installing the interface's npm packages"
  (cd "$FRONTEND" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$FRONTEND/node_modules/.tamsu-lock-sum"
fi
