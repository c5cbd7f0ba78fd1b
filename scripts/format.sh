#!/usr/bin/env bash
# Formats the project's C and C++ files with the repository's .clang-format.
#   scripts/format.sh           formats every file in place
#   scripts/format.sh --check   changes nothing; lists the files that differ
#                               from the style and fails when there are any
# The files are the ones git tracks under the project's folders; the
# third-party trees and build folders are never touched.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
check=0
if [ "${1:-}" = "--check" ]; then check=1; fi

cd "$ROOT"
files=()
while IFS= read -r -d '' file; do
  case "$file" in
    third_party/* | build/*) continue ;;
  esac
  files+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')

if [ "$check" = 0 ]; then
  if [ "${#files[@]}" -gt 0 ]; then "$CLANG_FORMAT" -i --style=file "${files[@]}"; fi
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

differ=()
for file in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    differ+=("$file")
  fi
done
if [ "${#differ[@]}" -gt 0 ]; then
  printf 'format: differs from .clang-format: %s\n' "${differ[@]}"
  echo "format: ${#differ[@]} of ${#files[@]} files differ; scripts/format.sh formats them"
  exit 1
fi
echo "format: all ${#files[@]} files follow .clang-format"
