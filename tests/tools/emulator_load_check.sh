#!/usr/bin/env bash
# board-sim opens libunicorn only when it runs a chip image: a start without
# --chip-image loads no part of it (most of a start's work would be its
# relocations), a start with one does. The dynamic loader's own list of the
# objects it opens (LD_DEBUG=files) is the witness.
# Usage: emulator_load_check.sh BOARD_SIM CHIP_IMAGE
set -euo pipefail
board_sim=$1 image=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export XDG_STATE_HOME=$dir XDG_RUNTIME_DIR=$dir
cd "$dir"
printf 'run 10ms\nquit\n' >session.txt
opened() { LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -c 'file=libunicorn' || true; }
without=$(opened "$board_sim" --virtual --eeprom "$dir/a.bin" --script session.txt)
if [ "$without" -ne 0 ]; then
  echo "board-sim without --chip-image opened libunicorn" >&2
  exit 1
fi
if [ ! -f "$image" ]; then
  echo "no chip image at $image: the start with one is not checked"
  exit 0
fi
with=$(opened "$board_sim" --virtual --eeprom "$dir/b.bin" --chip-image "$image" --script session.txt)
if [ "$with" -eq 0 ]; then
  echo "board-sim with --chip-image did not open libunicorn (LD_DEBUG shows nothing?)" >&2
  exit 1
fi
echo "libunicorn opened only with --chip-image"
