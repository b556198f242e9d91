#!/usr/bin/env bash
# The installed programs on their own: `cmake --install BUILD` into a scratch
# prefix, then, with the source and build trees out of reach (an empty
# folder mounted over each, in a mount namespace of this check's own), each
# installed program's --version and one real command from the prefix:
# board-sim answering on serial (and finding the chip image under the
# prefix), eeprom-log decoding the image board-sim saved, supervisor-ctl
# reading the window through board-sim-host-exec (the preload library under
# the prefix), and an installed set without the chip image saying so.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR    (exit 77: no mount namespace, skipped)
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
  scratch=$(mktemp -d /tmp/install-check-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log"
  ns=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount --propagation private)
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "install_check.sh: no mount namespace here (unshare): skipped"
    exit 77
  fi
  # The check runs from a copy: bash reads a script as it goes, and its
  # folder is hidden.
  cp "$0" "$scratch/check.sh"
  built_image=no
  [ -f "$src/build/chip/supervisor.bin" ] && built_image=yes
  "${ns[@]}" bash "$scratch/check.sh" --inside "$scratch" "$build" "$src" "$built_image"
  exit
fi

scratch=$2 build=$3 src=$4 built_image=$5
mount -t tmpfs -o ro none "$src"
case "$build/" in "$src"/*) ;; *) mount -t tmpfs -o ro none "$build" ;; esac
prefix=$scratch/prefix
fail() {
  echo "install_check.sh: $*" >&2
  exit 1
}
[ -z "$(ls -A "$src")" ] || fail "the source tree is still in reach"
# Nothing but the prefix and the system: a user's environment, fresh state.
export PATH="$prefix/bin:/usr/bin:/bin" HOME="$scratch/home" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/run"
unset LD_LIBRARY_PATH LD_PRELOAD BOARD_SIM_PRELOAD
# The host build's sanitizers: no leak report from a program cut short, and
# the preload library loaded before the sanitizer runtime.
export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
mkdir -p "$HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
cd "$scratch"

for f in bin/board-sim bin/supervisor-ctl bin/eeprom-log bin/board-sim-host-exec lib/board-supervisor/libi2c-preload.so \
         share/bash-completion/completions/board-sim share/bash-completion/completions/supervisor-ctl; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
if command -v help2man >/dev/null; then
  for page in board-sim supervisor-ctl eeprom-log board-sim-host-exec; do
    [ -s "$prefix/share/man/man1/$page.1" ] || fail "no man page $page.1"
  done
fi

for program in board-sim supervisor-ctl eeprom-log board-sim-host-exec; do
  out=$("$program" --version) || fail "$program --version failed"
  [[ $out == "$program"* && $out == *1.27* ]] || fail "$program --version printed: $out"
done

# board-sim answering on serial, its flash holding the installed image.
printf 'run 2s\nserial GetSwVer\nrun 1s\nflash\neeprom save %s/saved.bin\n' "$scratch" >session.txt
board-sim --virtual --script session.txt >sim.out 2>sim.err || fail "board-sim failed: $(cat sim.out sim.err)"
grep -q '^\[2\.0[0-9][0-9]\] SwVer KV8462 V1.27$' sim.out || fail "no serial answer: $(cat sim.out sim.err)"
if [ "$built_image" = yes ]; then
  grep -q '^flash: 64 KB, holds the built image;' sim.out || fail "the installed chip image is not in the flash: $(cat sim.out)"
  ! grep -q 'no chip image' sim.err || fail "the installed chip image was not found: $(cat sim.err)"
fi
[ -f "$XDG_STATE_HOME/board-sim/eeprom.bin" ] || fail "no EEPROM state file in the fresh state folder"

# eeprom-log decoding the image board-sim saved.
eeprom-log saved.bin >log.out || fail "eeprom-log failed: $(cat log.out)"
grep -q '^header       version 1.27, valid$' log.out || fail "eeprom-log decoded: $(cat log.out)"
grep -q '^problems     none$' log.out || fail "eeprom-log found problems: $(cat log.out)"

# supervisor-ctl on the window through board-sim-host-exec, board-sim
# serving its socket in virtual time while its console reads a pipe.
mkfifo console
board-sim --virtual --eeprom "$scratch/ctl.bin" --i2c-socket "$scratch/i2c.sock" <console >ctl-sim.out 2>&1 &
sim=$!
exec 3>console
echo 'run 2s' >&3
for _ in $(seq 100); do [ -S "$scratch/i2c.sock" ] && grep -q SwVer ctl-sim.out && break; sleep 0.1; done
board-sim-host-exec --socket "$scratch/i2c.sock" supervisor-ctl id >ctl.out 2>&1 || { echo quit >&3; fail "supervisor-ctl id: $(cat ctl.out)"; }
echo quit >&3
exec 3>&-
wait $sim || fail "board-sim with the socket failed: $(cat ctl-sim.out)"
grep -q '^firmware         KV8462 V1.27$' ctl.out || fail "supervisor-ctl id printed: $(cat ctl.out)"
grep -q "^host I2C bus 1 on $scratch/i2c.sock (board-sim-host-exec)$" ctl-sim.out || fail "the socket's line: $(cat ctl-sim.out)"

# An installed set without the chip image: said in one line, the firmware runs.
cp -a "$prefix" "$scratch/bare"
rm -rf "$scratch/bare/share/board-supervisor"
"$scratch/bare/bin/board-sim" --virtual --script session.txt --eeprom "$scratch/bare.bin" >bare.out 2>bare.err ||
  fail "board-sim without the image failed: $(cat bare.out bare.err)"
[ "$(grep -c 'no chip image has been built' bare.err)" = 1 ] || fail "no word of the missing image: $(cat bare.err)"
grep -q "no chip image has been built ($scratch/bare/bin/../share/board-supervisor/supervisor.bin is missing); the linked firmware runs, the flash reads erased" bare.err ||
  fail "the missing image was looked for elsewhere: $(cat bare.err)"
grep -q '\] SwVer KV8462 V1.27$' bare.out || fail "no serial answer without the image: $(cat bare.out)"
grep -q '^flash: 64 KB, erased;' bare.out || fail "the flash without the image: $(cat bare.out)"
echo "install_check.sh: the installed set runs from $prefix alone"
