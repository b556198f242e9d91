#!/usr/bin/env bash
# The host I2C socket measured: the latency of one i2c-dev transaction (an
# i2cget's byte-data read) through it with board-sim in real time, inside
# one program (i2c_dev_rate) and as whole i2cget runs (timed by turns beside
# i2cget on a bus that is not there: the cost of starting the program), and
# i2c-dev transactions per host second with board-sim in virtual time. Release build; every
# board-sim here has its own state files (--eeprom, --flash) and socket.
#   bench/host_i2c_socket_bench.sh [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-100}"
(cd "$root" && cmake --preset host-release >/dev/null && cmake --build --preset host-release >/dev/null)
bin="$root/build/host-release"
work="$(mktemp -d /tmp/board-sim-i2c-bench-XXXXXX)"
sims=()
cleanup() { for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export XDG_STATE_HOME="$work" XDG_RUNTIME_DIR="$work" BOARD_SIM_PRELOAD="$bin/tools/libi2c-preload.so"

# start_board NAME ARGS...: board-sim with its input held open, up when its socket is.
start_board() {
  local name="$1"; shift
  mkfifo "$work/$name.in"
  "$bin/sim/app/board-sim" --eeprom "$work/$name.bin" --flash "$work/$name.flash" --i2c-socket "$work/$name.sock" "$@" \
    <"$work/$name.in" >"$work/$name.out" 2>&1 &
  sims+=($!)
  exec {fd}>"$work/$name.in"
  eval "${name}_in=$fd"
  for _ in $(seq 100); do [ -S "$work/$name.sock" ] && return 0; sleep 0.1; done
  echo "board-sim $name did not come up" >&2; cat "$work/$name.out" >&2; exit 1
}
# started NAME: waits until the firmware has sent its version line.
started() {
  for _ in $(seq 300); do grep -q "SwVer" "$work/$1.out" && return 0; sleep 0.1; done
  echo "board-sim $1 did not start its firmware" >&2; cat "$work/$1.out" >&2; exit 1
}

# by_turns RUNS BASELINE COMMAND: both commands RUNS times, by turns, and the
# wall time of each as median (lowest-highest) in milliseconds; the
# difference of the medians is what COMMAND costs beyond BASELINE.
by_turns() {
  local runs="$1" base="$2" cmd="$3" t0 t1 i
  local -a bt=() ct=()
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N); $base >/dev/null 2>&1 || true; t1=$(date +%s%N); bt+=($(((t1 - t0) / 1000)))
    t0=$(date +%s%N); $cmd >/dev/null; t1=$(date +%s%N); ct+=($(((t1 - t0) / 1000)))
  done
  summary() {
    printf '%s\n' "${@:2}" | sort -n | awk -v name="$1" '{ v[NR] = $1 }
      END { printf "%s: median %.2f ms (%.2f-%.2f)\n", name, v[int((NR + 1) / 2)] / 1000, v[1] / 1000, v[NR] / 1000 }'
  }
  summary "$base" "${bt[@]}"
  summary "$cmd" "${ct[@]}"
}

echo "== one i2cget through the socket, board-sim in real time"
start_board realtime
sleep 3  # the firmware has started (its serial line goes to the pseudo-terminal)
"$root/scripts/host-exec.sh" --socket "$work/realtime.sock" "$bin/bench/i2c_dev_rate" 1000
by_turns "$runs" "$root/scripts/host-exec.sh --socket $work/realtime.sock i2cget -y 7 0x28 0x00" \
  "$root/scripts/host-exec.sh --socket $work/realtime.sock i2cget -y 1 0x28 0x00"

echo "== i2c-dev transactions per host second, board-sim in virtual time"
start_board virtual --virtual
echo "run 2s" >&"$virtual_in"
started virtual
"$root/scripts/host-exec.sh" --socket "$work/virtual.sock" "$bin/bench/i2c_dev_rate" 20000
