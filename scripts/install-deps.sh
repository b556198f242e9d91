#!/usr/bin/env bash
# Installs the Debian packages a part of the work needs (as root), or says
# exactly what to install. Needs Debian 12 (bookworm) or newer: the
# presets need CMake 3.25 (CMakePresets.json version 6), and the chip
# build picolibc-arm-none-eabi.
set -euo pipefail
me=install-deps.sh
usage() {
  cat <<USAGE
usage: $me [--optional] [--help] [--version] [GROUP]...
Installs the Debian packages of each GROUP (as root), or prints the
apt-get line that installs them. GROUP (default: all):
  host   the simulated board and the host tools (CMake, a C++ compiler, libraries, help2man)
  chip   the ARM toolchain for the chip image
  tools  the programs the documentation uses with the board (i2c-tools, stm32flash, sigrok-cli)
  test   what the tests use besides (tools, web and python3-pexpect, python3-smbus2, python3-matplotlib,
         python3-jsonschema, python3-pytest, python3-pytest-xdist, python3-pip, python3-setuptools)
  web    the front panel's browser test (chromium, chromium-driver, python3-selenium)
  fuzz   clang with libFuzzer
  coverage  clang's profile runtime and llvm-cov, llvm-profdata (scripts/coverage.sh)
  afl    AFL++, the second engine of scripts/fuzz.sh (with the fuzz group)
  lint   clang-tidy for scripts/clang-tidy.sh
  all    every group but coverage and afl (what the test command and the lint script need)
  --optional  missing packages that cannot be installed are only reported (exit 0)
Needs Debian 12 (bookworm) or newer, with CMake 3.25 or newer for the presets.
USAGE
}

host_pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libboost-context-dev libboost-dev libedit-dev python3 python3-serial nlohmann-json3-dev
           pkgconf libunicorn-dev libelf-dev help2man clang-format)
chip_pkgs=(gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi)
tools_pkgs=(i2c-tools stm32flash sigrok-cli)
# The front panel's test in a real browser: headless Chromium through selenium.
web_pkgs=(chromium chromium-driver python3-selenium)
test_pkgs=("${tools_pkgs[@]}" "${web_pkgs[@]}" python3-pexpect python3-smbus2 python3-matplotlib python3-jsonschema python3-pytest
           python3-pytest-xdist python3-pip python3-setuptools)
# The fuzzers: clang with libFuzzer and the sanitizer runtimes; zip and unzip
# for the seed corpora of fuzz/build.sh.
fuzz_pkgs=(clang libclang-rt-dev zip unzip)
# The coverage report: clang's source-based coverage, llvm-profdata and llvm-cov.
coverage_pkgs=(clang libclang-rt-dev llvm)
# scripts/clang-tidy.sh.
lint_pkgs=(clang-tidy)
# AFL++'s compilers, its libFuzzer driver and afl-fuzz (scripts/fuzz.sh --engine afl).
afl_pkgs=(afl++)

optional=0
groups=()
parsed=$(getopt --name "$me" --options h --longoptions optional,help,version -- "$@") || { usage >&2; exit 2; }
eval set -- "$parsed"
while true; do
  case "$1" in
    --optional) optional=1; shift ;;
    -h | --help) usage; exit 0 ;;
    --version) echo "$me (board supervisor tools)"; exit 0 ;;
    --) shift; break ;;
  esac
done
[ $# -gt 0 ] || set -- all
pkgs=()
for g in "$@"; do
  case "$g" in
    host) pkgs+=("${host_pkgs[@]}") ;;
    chip) pkgs+=("${chip_pkgs[@]}") ;;
    tools) pkgs+=("${tools_pkgs[@]}") ;;
    test) pkgs+=("${test_pkgs[@]}") ;;
    web) pkgs+=("${web_pkgs[@]}") ;;
    fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
    coverage) pkgs+=("${coverage_pkgs[@]}") ;;
    lint) pkgs+=("${lint_pkgs[@]}") ;;
    afl) pkgs+=("${afl_pkgs[@]}") ;;
    all) pkgs+=("${host_pkgs[@]}" "${chip_pkgs[@]}" "${test_pkgs[@]}" "${fuzz_pkgs[@]}" "${lint_pkgs[@]}") ;;
    *) echo "$me: no group $g" >&2; usage >&2; exit 2 ;;
  esac
done

# The release: Debian 12 or newer (a derivative says so through ID_LIKE).
if [ -r /etc/os-release ]; then
  . /etc/os-release
  if [[ " ${ID:-} ${ID_LIKE:-} " != *" debian "* ]] || { [ "${ID:-}" = debian ] && [[ "${VERSION_ID:-99}" =~ ^[0-9]+$ ]] && [ "${VERSION_ID:-99}" -lt 12 ]; }; then
    echo "$me: this is ${PRETTY_NAME:-an unknown system}; the packages named here are Debian 12 (bookworm)'s or newer's" >&2
  fi
fi

cmake_new_enough() {
  command -v cmake >/dev/null || return 0  # not installed yet: the install brings bookworm's 3.25
  local v
  v=$(cmake --version | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
  set -- $v
  [ "${1:-0}" -gt 3 ] || { [ "${1:-0}" -eq 3 ] && [ "${2:-0}" -ge 25 ]; }
}

missing=()
for p in "${pkgs[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  if [[ " ${pkgs[*]} " == *" cmake "* ]] && ! cmake_new_enough; then
    echo "$me: the presets need CMake 3.25 or newer; this is $(cmake --version | head -n 1) (Debian 12 has 3.25)" >&2
    exit 1
  fi
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "$me: missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  [ $optional -eq 1 ] && exit 0
  exit 1
fi

# Progress: one line per step on a terminal (written over), else a line at
# the start and one at the end. apt-get reports its progress on APT::Status-Fd.
show() {
  if [ -t 2 ]; then printf '\r\033[K%s' "$1" >&2; fi
}
echo "$me: installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp "${TMPDIR:-/tmp}/install-deps.XXXXXX")
trap 'rm -f "$log"' EXIT
show "$me: reading the package lists"
if ! apt-get update -qq >>"$log" 2>&1; then
  [ -t 2 ] && printf '\r\033[K' >&2
  cat "$log" >&2
  echo "$me: apt-get update failed (its output is above)" >&2
  [ $optional -eq 1 ] && exit 0
  exit 1
fi
status=0
{ apt-get install -y -q -o APT::Status-Fd=3 "${missing[@]}" 3>&1 >>"$log" 2>&1 || echo "failed:$?"; } |
  while IFS=: read -r kind _ percent text; do
    case "$kind" in
      dlstatus) show "$me: downloading ${percent%%.*}%" ;;
      pmstatus) show "$me: ${percent%%.*}% ${text}" ;;
      failed) exit 1 ;;
    esac
  done || status=1
[ -t 2 ] && printf '\r\033[K' >&2
if [ $status -ne 0 ]; then
  cat "$log" >&2
  echo "$me: apt-get install failed (its output is above)" >&2
  [ $optional -eq 1 ] && exit 0
  exit 1
fi
echo "$me: installed ${missing[*]}" >&2
if [[ " ${pkgs[*]} " == *" cmake "* ]] && ! cmake_new_enough; then
  echo "$me: the presets need CMake 3.25 or newer; this is $(cmake --version | head -n 1) (Debian 12 has 3.25)" >&2
  exit 1
fi
