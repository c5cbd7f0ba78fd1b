#!/usr/bin/env bash
# Rewrites tokenizer/testdata/goldens.json with the ids that the format's
# pure-JavaScript reference (@huggingface/tokenizers 0.2.0 on npm) gives for
# the hand-written files' texts, so their expected ids come from outside
# this program. Run it by hand after changing a file of testdata/ or a text
# of testdata/cases.json; the tests never run it. The package is fetched
# with `npm pack` (no install script runs) and checked against its pinned
# SHA-512 integrity.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
package="@huggingface/tokenizers@0.2.0"
pinned="sha512-LidMHe1FpcSYH4vcSjXooda34pC0M8m1gmDOv7SQi6Iv+ib1zX7J3sHBCC9/3FPCkn2k1b55FneVqMRxrr99pg=="

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
tarball="$(cd "$tmp" && npm pack --silent "$package" | tail -1)"
got="sha512-$(openssl dgst -sha512 -binary "$tmp/$tarball" | base64 -w0)"
if [ "$got" != "$pinned" ]; then
  echo "make_goldens: $package does not match its pinned integrity" >&2
  exit 1
fi
tar -xzf "$tmp/$tarball" -C "$tmp"
node "$HERE/make_goldens.mjs" "$tmp/package/dist/tokenizers.mjs" "$HERE/../testdata"
echo "make_goldens: wrote $HERE/../testdata/goldens.json"
