#!/usr/bin/env bash
# Runs a Linux program against the simulated board's host I2C bus: its
# /dev/i2c-1 (and /dev/i2c/1) is board-sim's socket, e.g.
#   scripts/host-exec.sh i2cget -y 1 0x28 0x00
#   scripts/host-exec.sh --socket /tmp/my.sock python3 my_host_tool.py
# Without --socket it reaches the board-sim that runs with the default
# socket: $XDG_RUNTIME_DIR/board-sim/i2c.sock, or /tmp/board-sim-UID/i2c.sock
# when XDG_RUNTIME_DIR is not set. --bus N makes /dev/i2c-N the simulated
# bus instead of 1. --board-time PATH puts COMMAND in the board's time: its
# clocks and sleeps are those of the board-sim whose control socket
# (board-sim --virtual --control PATH) is PATH. The preload library is the
# one scripts/board-sim.sh builds (build/host-release/tools/libi2c-preload.so), or, installed as
# board-sim-host-exec, the one installed beside it; BOARD_SIM_PRELOAD names
# another.
set -euo pipefail
# Set by the install: the preload library relative to the installed script,
# and the version.
installed_preload=""
version=""
me=$(basename "$0")
usage() {
  cat <<USAGE
usage: $me [--socket PATH] [--bus N] [--board-time PATH] COMMAND [ARGUMENT]...
Runs COMMAND with board-sim's host I2C bus as its /dev/i2c-N.
  --socket PATH  board-sim's host I2C socket (default
                 \$XDG_RUNTIME_DIR/board-sim/i2c.sock or /tmp/board-sim-UID/i2c.sock)
  --bus N        the bus number COMMAND opens, /dev/i2c-N (default 1)
  --board-time PATH  COMMAND's clocks and sleeps in the board's time, through
                 the control socket PATH of a board-sim in virtual time
  --help         print this help and end
  --version      print the version and end
Environment: BOARD_SIM_PRELOAD names another i2c-dev preload library.
USAGE
}
bad_usage() { usage >&2; exit 2; }
# GNU-style options (util-linux getopt): --opt VALUE and --opt=VALUE; the
# first word that is no option starts the command.
parsed=$(getopt --name "$me" --options +h --longoptions socket:,bus:,board-time:,help,version -- "$@") || bad_usage
eval set -- "$parsed"
socket=""
bus=1
board_time=""
while true; do
  case "$1" in
    --socket) [ -n "$2" ] || { echo "$me: --socket needs a path" >&2; bad_usage; }; socket="$2"; shift 2 ;;
    --bus) [[ "$2" =~ ^[0-9]+$ ]] || { echo "$me: --bus needs a number" >&2; bad_usage; }; bus="$2"; shift 2 ;;
    --board-time) [ -n "$2" ] || { echo "$me: --board-time needs a path" >&2; bad_usage; }; board_time="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --version)
      if [ -z "$version" ]; then
        src="$(cd "$(dirname "$0")/.." && pwd)"
        version=$(sed -n 's/.*SW_Ver_No = \([0-9]*\).*/\1/p' "$src/firmware/core/Version.cpp").$(sed -n 's/.*SW_Ver_Idx = \([0-9]*\).*/\1/p' "$src/firmware/core/Version.cpp")
      fi
      echo "$me (board supervisor tools) $version"; exit 0 ;;
    --) shift; break ;;
  esac
done
[ $# -ge 1 ] || bad_usage
if [ -z "$socket" ]; then
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then socket="$XDG_RUNTIME_DIR/board-sim/i2c.sock"
  else socket="/tmp/board-sim-$(id -u)/i2c.sock"; fi
fi
if [ -n "$installed_preload" ]; then
  default_preload="$(cd "$(dirname "$(readlink -f "$0")")" && pwd)/$installed_preload"
  build_hint="reinstall the package"
else
  root="$(cd "$(dirname "$0")/.." && pwd)"
  default_preload="$root/build/host-release/tools/libi2c-preload.so"
  build_hint="build it with scripts/board-sim.sh (or: cmake --preset host-release && cmake --build --preset host-release --target i2c-preload)"
fi
preload="${BOARD_SIM_PRELOAD:-$default_preload}"
if [ ! -f "$preload" ]; then
  echo "$me: $preload is missing; $build_hint" >&2
  exit 2
fi
# Said once here; the program itself sees the bus missing (ENOENT), as without a board.
[ -S "$socket" ] || echo "$me: no board-sim serves $socket (start board-sim, or give --socket PATH)" >&2
export BOARD_SIM_I2C_SOCKET="$socket" BOARD_SIM_I2C_BUS="$bus"
if [ -n "$board_time" ]; then export BOARD_SIM_TIME_SOCKET="$board_time"; fi
export LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$@"
