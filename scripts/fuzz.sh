#!/usr/bin/env bash
# Runs one fuzzer of fuzz/ (built with the fuzz preset) for SECONDS, or for a
# fixed number of runs with --runs N (the seeds count among them). New
# inputs of a timed run go to build/fuzz/corpus/NAME, those of a fixed run to
# a scratch directory (so every fixed run does the same); the seed corpus
# in fuzz/corpus/NAME is only read. A crashing input lands in
# build/fuzz/artifacts/.
# Usage: fuzz.sh NAME SECONDS | fuzz.sh NAME --runs N    (NAME: console_line_fuzz,
#        serial_line_fuzz, host_i2c_fuzz, eeprom_image_fuzz, eeprom_log_fuzz,
#        debug_link_fuzz, sensor_fuzz, bootloader_fuzz; "all" for each in turn)
set -euo pipefail
usage() {
  cat <<USAGE
usage: scripts/fuzz.sh NAME SECONDS | scripts/fuzz.sh NAME --runs N
       scripts/fuzz.sh [--help] [--version]
Runs the fuzzer NAME of fuzz/ (a folder of fuzz/corpus, or "all") for
SECONDS, or for N inputs with --runs N (--runs=N), the seeds among them.
USAGE
}
# GNU-style options (util-linux getopt): --runs N and --runs=N, anywhere.
parsed=$(getopt --name fuzz.sh --options h --longoptions runs:,help,version -- "$@") || { usage >&2; exit 2; }
eval set -- "$parsed"
runs=""
while true; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --version) echo "fuzz.sh (board supervisor tools)"; exit 0 ;;
    --) shift; break ;;
  esac
done
if [ -n "$runs" ]; then
  [ $# -eq 1 ] && [[ $runs =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
  set -- "$1" --runs "$runs"
elif [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."
name=$1
if [ "$2" = --runs ]; then limit=(-runs="$3"); else limit=(-max_total_time="$2"); fi
if [ "$name" = all ]; then
  for f in fuzz/corpus/*/; do "$0" "$(basename "$f")" "${@:2}"; done
  exit 0
fi
if [ ! -d "fuzz/corpus/$name" ]; then
  echo "$0: no fuzzer $name (fuzz/corpus/$name is missing)" >&2
  exit 2
fi
# scripts/test.sh builds every fuzzer before it runs them side by side.
if [ -z "${SUPERVISOR_FUZZ_BUILT:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "$name"
fi
mkdir -p build/fuzz/artifacts
if [ "$2" = --runs ]; then
  found=$(mktemp -d build/fuzz/scratch-XXXXXX)
  trap 'rm -rf "$found"' EXIT
else
  found=build/fuzz/corpus/$name
  mkdir -p "$found"
fi
echo "== $name"
"build/fuzz/fuzz/$name" "${limit[@]}" -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
  "$found" "fuzz/corpus/$name"
