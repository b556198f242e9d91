#!/usr/bin/env bash
# Checks the firmware's include direction: every module includes only
# modules of its own layer or below (firmware/layers.txt, bottom first), no
# includes go round in a circle, and every module has its layer. Each breach
# is printed with the file and line of the include.
# Usage: check-includes.sh [--help] [FIRMWARE_DIR]   (default: firmware/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
[ $# -le 1 ] || { echo "check-includes: one folder at most" >&2; exit 2; }
root="${1:-$here/firmware}"
if python3 "$here/tools/include_graph.py" --root "$root" check; then
  echo "check-includes: $root keeps its layers"
else
  status=$?
  [ "$status" -eq 1 ] && echo "check-includes: $root breaks the layers of $root/layers.txt (above)" >&2
  exit "$status"
fi
