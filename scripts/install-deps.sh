#!/usr/bin/env bash
# Installs the Debian packages the build needs (as root), or says exactly
# what to install. Usage: install-deps.sh host|all
set -euo pipefail

host_pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libboost-context-dev libedit-dev python3 python3-serial
           pkgconf libunicorn-dev libelf-dev)
chip_pkgs=(gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi)
test_pkgs=(sigrok-cli stm32flash python3-pexpect i2c-tools python3-smbus2 python3-matplotlib)
# The fuzzers: clang with libFuzzer and the sanitizer runtimes.
fuzz_pkgs=(clang libclang-rt-dev)

pkgs=("${host_pkgs[@]}")
if [ "${1:-all}" = all ]; then pkgs+=("${chip_pkgs[@]}" "${test_pkgs[@]}" "${fuzz_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
