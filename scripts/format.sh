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

# A few clang-format processes over many files each: starting one process a
# file costs far more than the formatting itself.
status=0
report=""
if [ "${#files[@]}" -gt 0 ]; then
  report="$(printf '%s\0' "${files[@]}" |
    xargs -0 -P "$(nproc)" -n 64 "$CLANG_FORMAT" --style=file --dry-run --Werror 2>&1 >/dev/null)" ||
    status=$?
fi
mapfile -t differ < <(sed -nE 's/^(.+):[0-9]+:[0-9]+: (error|warning): .*/\1/p' <<<"$report" | sort -u)
if [ "${#differ[@]}" -gt 0 ] || [ "$status" != 0 ]; then
  if [ "${#differ[@]}" = 0 ]; then
    # clang-format failed without naming a file (it could not run).
    echo "format: clang-format failed: $report"
    exit 1
  fi
  printf 'format: differs from .clang-format: %s\n' "${differ[@]}"
  echo "format: ${#differ[@]} of ${#files[@]} files differ; scripts/format.sh formats them"
  exit 1
fi
echo "format: all ${#files[@]} files follow .clang-format"
