#!/usr/bin/env bash
# Builds the simulated board (optimised) and starts it. Arguments go to
# board-sim, e.g. scripts/board-sim.sh --virtual --script session.txt
# While it builds, a terminal shows one line of progress; when the build
# fails, its whole output is shown and the script ends with status 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" host
log="$(mktemp "${TMPDIR:-/tmp}/board-sim-build.XXXXXX")"
progress() {
  # ninja's "[N/M] ..." lines as one line that is written over.
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ -t 2 ] && [[ $line == \[*/*\]* ]]; then printf '\r\033[Kbuilding board-sim %s' "${line%%]*}]" >&2; fi
  done
}
if ! (cd "$root" && cmake --preset host-release 2>&1 && cmake --build --preset host-release --target board-sim 2>&1) | progress; then
  [ -t 2 ] && printf '\r\033[K' >&2
  cat "$log" >&2
  echo "board-sim.sh: the build failed (its output is above)" >&2
  rm -f "$log"
  exit 1
fi
[ -t 2 ] && printf '\r\033[K' >&2
rm -f "$log"
exec "$root/build/host-release/sim/app/board-sim" "$@"
