#!/usr/bin/env bash
# Builds what the documentation uses with the simulated board and starts
# it: board-sim (optimised), the i2c-dev preload library of
# scripts/host-exec.sh, eeprom-log and supervisor-ctl (build/host-release),
# and the chip image (build/chip) when the ARM toolchain is installed.
# Arguments go to board-sim, e.g. scripts/board-sim.sh --virtual --script session.txt
# While it builds, a terminal shows one line of progress; when the build
# fails, its whole output is shown and the script ends with status 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
me=board-sim.sh
board_sim="$root/build/host-release/sim/app/board-sim"
case "${1:-}" in
  -h | --help)
    cat <<USAGE
usage: scripts/$me [--help] [--version] [BOARD-SIM OPTION]...
  --help     print this help (and board-sim's, once built) and end
  --version  print the version and end
Builds board-sim, the preload library of scripts/host-exec.sh, eeprom-log,
supervisor-ctl (build/host-release) and, with the ARM toolchain, the chip
image (build/chip); then runs board-sim with the options given (they are
board-sim's: --help after a build lists them, or see docs/board-sim.md).
Installs the Debian packages it needs when run as root (scripts/install-deps.sh).
USAGE
    [ -x "$board_sim" ] && { echo; "$board_sim" --help; }
    exit 0 ;;
  --version)
    echo "$me (board supervisor tools); board-sim's own: $board_sim --version"
    exit 0 ;;
esac
"$root/scripts/install-deps.sh" host
# The programs the documentation runs against the board; without them the
# board still runs, so only said.
"$root/scripts/install-deps.sh" --optional tools
log="$(mktemp "${TMPDIR:-/tmp}/board-sim-build.XXXXXX")"
trap 'rm -f "$log"' EXIT
progress() {
  # ninja's "[N/M] ..." lines as one line that is written over.
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ -t 2 ] && [[ $line == \[*/*\]* ]]; then printf '\r\033[Kbuilding %s %s' "$1" "${line%%]*}]" >&2; fi
  done
}
failed() {
  [ -t 2 ] && printf '\r\033[K' >&2
  cat "$log" >&2
  echo "$me: the build failed (its output is above)" >&2
  exit 1
}
if ! (cd "$root" && cmake --preset host-release 2>&1 &&
      cmake --build --preset host-release --target board-sim i2c-preload eeprom-log supervisor-ctl 2>&1) | progress board-sim; then
  failed
fi
if command -v arm-none-eabi-gcc >/dev/null && command -v arm-none-eabi-objdump >/dev/null; then
  # The chip build's memory report reads the compiler's call graph files,
  # which ccache leaves out on a cache hit: that build goes without it.
  : >"$log"
  if ! (cd "$root" && export CCACHE_DISABLE=1 && cmake --preset chip 2>&1 && cmake --build --preset chip 2>&1) |
       progress "the chip image"; then
    failed
  fi
else
  [ -t 2 ] && printf '\r\033[K' >&2
  echo "$me: no ARM toolchain, so no chip image (scripts/install-deps.sh chip installs it)" >&2
fi
[ -t 2 ] && printf '\r\033[K' >&2
rm -f "$log"
trap - EXIT
exec "$board_sim" "$@"
