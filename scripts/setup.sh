#!/usr/bin/env bash
# Installs what the build and the tests need: the Debian packages listed in
# deps/apt*.txt (only those missing) and the npm tarballs listed in
# deps/npm.txt (unpacked into third_party/npm, which git ignores), each
# checked against the SHA-512 integrity pinned beside it.
# Safe to run again: it does nothing when everything is in place.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The entries of dependency lists, one a line with its fields separated by
# single spaces; comments (from "#") and blank lines are left out.
read_list() {
  sed 's/#.*//' "$@" | awk 'NF { $1 = $1; print }'
}

as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: installing Debian packages needs root; run as root or install sudo" >&2
    echo "setup: missing packages: ${missing[*]}" >&2
    exit 1
  fi
}

missing=()
while read -r pkg _; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  if [ "$status" != "installed" ]; then missing+=("$pkg"); fi
done < <(read_list "$ROOT"/deps/apt*.txt)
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
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# "sha512-" and the Base64 of the file's SHA-512, as npm writes integrity.
integrity_of() {
  echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"
}

while read -r spec pinned _; do
  if [ -z "${pinned:-}" ]; then
    echo "setup: deps/npm.txt: $spec has no pinned integrity" >&2
    exit 1
  fi
  dest="$NPM_DIR/$spec"
  # A published name@version never changes, so a folder unpacked once (its
  # marker records the integrity it was checked against) is kept.
  if [ -f "$dest/.unpacked" ]; then continue; fi
  echo "setup: fetching npm package $spec"
  rm -rf "${tmp:?}"/*
  # npm pack only downloads: no install script of the package runs.
  tarball="$(cd "$tmp" && npm pack --silent "$spec" | tail -1)"
  got="$(integrity_of "$tmp/$tarball")"
  if [ "$got" != "$pinned" ]; then
    echo "setup: $spec does not match its pinned integrity" >&2
    echo "setup:   pinned $pinned" >&2
    echo "setup:   got    $got" >&2
    exit 1
  fi
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$tmp/$tarball" -C "$dest"
  echo "$pinned" > "$dest/.unpacked"
done < <(read_list "$ROOT/deps/npm.txt")

# The interface's npm packages, exactly as package-lock.json lists them;
# `npm ci` runs only when the lock file changed since the last install.
FRONTEND="$ROOT/apps/frontend"
lock_sum="$(sha256sum "$FRONTEND/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$FRONTEND/node_modules/.tamsu-lock-sum" 2>/dev/null)" != "$lock_sum" ]; then
  echo "setup: installing the interface's npm packages"
  (cd "$FRONTEND" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$FRONTEND/node_modules/.tamsu-lock-sum"
fi

# The MCP SDK client the assistant endpoint's tests connect with, the same
# way (its install scripts are not run: the client needs none).
SDK_CLIENT="$ROOT/mcp/testing/sdk-client"
sdk_sum="$(sha256sum "$SDK_CLIENT/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$SDK_CLIENT/node_modules/.tamsu-lock-sum" 2>/dev/null)" != "$sdk_sum" ]; then
  echo "setup: installing the MCP SDK client's npm packages"
  (cd "$SDK_CLIENT" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  echo "$sdk_sum" > "$SDK_CLIENT/node_modules/.tamsu-lock-sum"
fi
