#!/usr/bin/env bash
# Runs a Linux program against the simulated board's host I2C bus: its
# /dev/i2c-1 (and /dev/i2c/1) is board-sim's socket, e.g.
#   scripts/host-exec.sh i2cget -y 1 0x28 0x00
#   scripts/host-exec.sh --socket /tmp/my.sock python3 my_host_tool.py
# Without --socket it reaches the board-sim that runs with the default
# socket: $XDG_RUNTIME_DIR/board-sim/i2c.sock, or /tmp/board-sim-UID/i2c.sock
# when XDG_RUNTIME_DIR is not set. --bus N makes /dev/i2c-N the simulated
# bus instead of 1. The preload library is built/host/tools/libi2c-preload.so
# (the host build makes it; BOARD_SIM_PRELOAD names another).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() { echo "usage: scripts/host-exec.sh [--socket PATH] [--bus N] COMMAND [ARGUMENT]..." >&2; exit 2; }
socket=""
bus=1
while [ $# -gt 0 ]; do
  case "$1" in
    --socket) [ $# -ge 2 ] && [ -n "$2" ] || usage; socket="$2"; shift 2 ;;
    --bus) [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || usage; bus="$2"; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
if [ -z "$socket" ]; then
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then socket="$XDG_RUNTIME_DIR/board-sim/i2c.sock"
  else socket="/tmp/board-sim-$(id -u)/i2c.sock"; fi
fi
preload="${BOARD_SIM_PRELOAD:-$root/build/host/tools/libi2c-preload.so}"
if [ ! -f "$preload" ]; then
  echo "host-exec.sh: $preload is missing; build it with: cmake --preset host && cmake --build --preset host --target i2c-preload" >&2
  exit 2
fi
# Said once here; the program itself sees the bus missing (ENOENT), as without a board.
[ -S "$socket" ] || echo "host-exec.sh: no board-sim serves $socket (start board-sim, or give --socket PATH)" >&2
export BOARD_SIM_I2C_SOCKET="$socket" BOARD_SIM_I2C_BUS="$bus"
export LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$@"
