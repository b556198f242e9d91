#!/usr/bin/env bash
# A new user's first steps in the README's order, in a scratch clone of
# this tree with a fresh state folder (XDG_STATE_HOME and XDG_RUNTIME_DIR in
# the scratch folder, never the user's own):
#   1. scripts/board-sim.sh before anything else, as on a fresh machine
#      (the host packages only, so no ARM toolchain and no chip image yet);
#   2. the test command's chip build (its host, fuzz builds and the tests
#      are left out: board-sim.sh builds host-release, not those);
#   3. scripts/board-sim.sh again;
#   4. a visible firmware change (the version string) and board-sim.sh again.
# Each start must answer on serial (GetSwVer) and on the register window
# (the console's i2cget, and scripts/host-exec.sh i2cget against a board in
# real time, the README's next step); the last must run the changed
# firmware. Builds go through ccache when it is installed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/first-run-XXXXXX")
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "first-run check: $*" >&2
  exit 1
}
step_start=0
step() {
  step_start=$SECONDS
  echo "first-run check: $*"
}
took() { echo "first-run check:   $(( SECONDS - step_start )) s"; }

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=/ CCACHE_NOHASHDIR=1
fi
export XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The clone, with what the working tree changed on top of its commit.
git clone -q "$src" "$scratch/clone"
git -C "$src" diff HEAD --binary | git -C "$scratch/clone" apply --allow-empty
clone=$scratch/clone

# A PATH without the ARM toolchain: the fresh machine of step 1.
mkdir "$scratch/bin"
IFS=: read -r -a dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  [ -d "$d" ] || continue
  for f in "$d"/*; do
    name=${f##*/}
    [[ $name == arm-none-eabi-* ]] && continue
    [ -e "$scratch/bin/$name" ] || ln -s "$f" "$scratch/bin/$name"
  done
done

session="$scratch/session.txt"
printf 'run 2s\nserial GetSwVer\nrun 1s\ni2cget -y 1 0x28 0x00\n' >"$session"
# The board answers on serial with `version` and on the window, in
# virtual time from a script (the serial port's lines are printed), and on
# the window in real time through host-exec.sh (its serial port is a pty).
check_board() {
  local version=$1 label=$2 out="$scratch/$2.out"
  (cd "$clone" && scripts/board-sim.sh --virtual --script "$session") >"$out" 2>"$out.err" ||
    fail "$label: board-sim.sh failed: $(cat "$out" "$out.err")"
  grep -q "^\[2\.0[0-9][0-9]\] SwVer KV8462 $version\$" "$out" || fail "$label: no GetSwVer answer $version: $(cat "$out" "$out.err")"
  grep -A1 -x '> i2cget -y 1 0x28 0x00' "$out" | grep -qx '0x16' || fail "$label: the window did not answer: $(cat "$out")"
  ! grep -q 'the core stops' "$out" || fail "$label: the core stopped: $(cat "$out")"
  if command -v i2cget >/dev/null; then
    mkfifo "$scratch/console"
    (cd "$clone" && exec build/host-release/sim/app/board-sim) <"$scratch/console" >"$out.rt" 2>&1 &
    sim_pid=$!
    exec 3>"$scratch/console"
    for _ in $(seq 100); do grep -q '^host I2C bus 1 on' "$out.rt" && [ -S "$XDG_RUNTIME_DIR/board-sim/i2c.sock" ] && break; sleep 0.1; done
    sleep 2  # the firmware's start-up (its window is served from about 1.7 s)
    local got
    got=$(cd "$clone" && scripts/host-exec.sh i2cget -y 1 0x28 0x00 2>&1) || true
    echo quit >&3
    exec 3>&-
    wait "$sim_pid" || true
    sim_pid=""
    rm -f "$scratch/console"
    [ "$got" = 0x16 ] || fail "$label: host-exec.sh i2cget answered '$got': $(cat "$out.rt")"
  fi
}

total=$SECONDS
step "1. scripts/board-sim.sh on a fresh clone, no ARM toolchain yet"
PATH="$scratch/bin" check_board V1.27 first
grep -q 'no ARM toolchain, so no chip image' "$scratch/first.out.err" || fail "step 1 built a chip image: $(cat "$scratch/first.out.err")"
grep -q 'no chip image has been built' "$scratch/first.out.err" || fail "step 1 did not say there is no chip image"
took

step "2. the test command's chip build (as scripts/test.sh makes it)"
# Without ccache: a cache hit leaves out the call graph files the memory
# report reads.
(cd "$clone" && export CCACHE_DISABLE=1 && cmake --preset chip >/dev/null && cmake --build --preset chip >"$scratch/build.log" 2>&1) ||
  fail "the chip build failed: $(tail -n 40 "$scratch/build.log")"
took

step "3. scripts/board-sim.sh again"
check_board V1.27 second
! grep -q 'no chip image' "$scratch/second.out.err" || fail "step 3 found no chip image: $(cat "$scratch/second.out.err")"
took

step "4. a firmware change (version V9.99) and scripts/board-sim.sh again"
sed -i 's/"KV8462 V1.27"/"KV8462 V9.99"/' "$clone/firmware/core/Version.cpp"
check_board V9.99 changed
took
echo "first-run check: passed in $(( SECONDS - total )) s"
