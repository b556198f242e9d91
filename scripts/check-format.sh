#!/usr/bin/env bash
# Checks that the C and C++ sources follow .clang-format (clang-format's dry
# run, every difference an error). Without arguments it checks every such
# file git tracks; with FILE... only those.
# Usage: check-format.sh [--help] [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no files to check" >&2
  exit 2
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! clang-format --style="file:$PWD/.clang-format" --dry-run --Werror "${files[@]}" 2>"$log"; then
  grep -E ': error:' "$log" | sed -E 's/:[0-9]+:[0-9]+: error:.*//' | sort -u | sed 's/^/not formatted: /' >&2
  echo "check-format: run clang-format -i on the files above" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
