#!/usr/bin/env bash
# Builds everything (simulated board and tests with ASan/UBSan, and the chip
# image with its memory report, which fails on exceeded limits), runs every
# test, and runs each fuzzer (clang, libFuzzer) over its seed corpus and a
# fixed number of further inputs.
set -euo pipefail
usage() {
  cat <<USAGE
usage: scripts/test.sh [--help] [--version]
Checks the sources' format (scripts/check-format.sh) and the firmware's
include direction (scripts/check-includes.sh), builds the chip image
(build/chip) and the host side (ASan, UBSan; build/host), with warnings
as errors when CI is set, then runs every test (CTest, the host preset),
the longest first (their times: tests/test-costs.txt). Beside these it
builds the fuzzers (build/fuzz) and runs each over its seeds and 150
inputs, and builds them once more with fuzz/build.sh from a clean
environment and runs their packed seeds; both are checked after the tests.
Installs the Debian packages it needs when run as root
(scripts/install-deps.sh all).
USAGE
}
# GNU-style options (util-linux getopt); there are no others.
parsed=$(getopt --name test.sh --options h --longoptions help,version -- "$@") || { usage >&2; exit 2; }
eval set -- "$parsed"
case "$1" in
  -h | --help) usage; exit 0 ;;
  --version) echo "test.sh (board supervisor tools)"; exit 0 ;;
esac
[ "$1" = -- ] && shift
[ $# -eq 0 ] || { echo "test.sh: no arguments are taken: $*" >&2; usage >&2; exit 2; }
cd "$(dirname "$0")/.."
scripts/install-deps.sh all
# The sources follow .clang-format, or the run stops here.
scripts/check-format.sh
# The firmware's includes keep the direction of firmware/layers.txt, or the run stops here.
scripts/check-includes.sh
# On CI (CI set, as CI services set it) every compiler warning is an error.
werror=-DSUPERVISOR_WERROR=OFF
[ -n "${CI:-}" ] && werror=-DSUPERVISOR_WERROR=ON
# What the tests do not need runs beside the rest from the start, each
# with its output in its log and checked after the tests: the fuzzers
# (build/fuzz, then their short runs) and the service build's check. In
# the foreground the chip image and the host side, which the tests need,
# then the tests, once both are built (they use neither fuzz tree).
# The fuzzers as a continuous-fuzzing service builds them (fuzz/build.sh),
# from a clean environment: only the compilers, their flags and the engine
# (and ccache's folder, so a repeated run is quick); each built fuzzer then
# runs its packed seeds. It runs beside the rest (its output in
# build/fuzz-service.log) and is checked after the tests.
service_check() {
  local service_flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined"
  service_flags+=" -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
  local service_out=build/fuzz-service-out
  rm -rf "$service_out"
  local ccache_dir=()
  if command -v ccache >/dev/null; then ccache_dir=("CCACHE_DIR=$(ccache -k cache_dir)"); fi
  env -i PATH=/usr/bin:/bin CC=clang CXX=clang++ CFLAGS="$service_flags" CXXFLAGS="$service_flags" \
    LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT="$PWD/$service_out" "${ccache_dir[@]}" fuzz/build.sh ||
    { echo "fuzz/build.sh failed"; return 1; }
  # Each fuzzer's seeds, all fuzzers side by side; what one writes (a crash,
  # a unit slow on a busy machine) goes to build/fuzz-service-artifacts.
  local corpus name names=() pids=() i failed=0
  mkdir -p build/fuzz-service-artifacts
  for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    (
      seeds=$(mktemp -d build/fuzz-service-seeds-XXXXXX)
      trap 'rm -rf "$seeds"' EXIT
      unzip -q "$service_out/${name}_seed_corpus.zip" -d "$seeds"
      "$service_out/$name" -runs=0 -artifact_prefix=build/fuzz-service-artifacts/ "$seeds"
    ) >"build/fuzz-service-$name.log" 2>&1 &
    names+=("$name")
    pids+=($!)
  done
  for i in "${!names[@]}"; do
    name=${names[$i]}
    wait "${pids[$i]}" ||
      { tail -n 40 "build/fuzz-service-$name.log"; echo "fuzzer $name of fuzz/build.sh failed"; failed=1; }
  done
  return "$failed"
}
# A short, fixed run of each fuzzer: 150 inputs, the seeds among them (seconds to half a minute each),
# all of them side by side; each one's output in its log, the last lines of a failed one shown.
fuzz_check() {
  cmake --preset fuzz "$werror" >/dev/null
  cmake --build --preset fuzz || { echo "the fuzz build failed"; return 1; }
  local names=() pids=() name corpus i log failed=0
  for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    SUPERVISOR_FUZZ_BUILT=1 scripts/fuzz.sh "$name" --runs 150 >"build/fuzz/$name.last-run.log" 2>&1 &
    names+=("$name")
    pids+=($!)
  done
  for i in "${!names[@]}"; do
    name=${names[$i]}
    log=build/fuzz/$name.last-run.log
    if wait "${pids[$i]}"; then
      echo "$name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || echo done)"
    else
      tail -n 40 "$log"
      echo "fuzzer $name failed (log: $log)"
      failed=1
    fi
  done
  return "$failed"
}
mkdir -p build
service_check >build/fuzz-service.log 2>&1 &
service_pid=$!
fuzz_check >build/fuzz-check.log 2>&1 &
fuzz_pid=$!
# A run that stops early takes both with it.
trap 'kill "$service_pid" "$fuzz_pid" 2>/dev/null || true' EXIT
cmake --preset chip "$werror" >/dev/null &
chip_configure=$!
cmake --preset host "$werror" >/dev/null
wait "$chip_configure"
cmake --build --preset chip
cmake --build --preset host
# As many tests side by side as the machine has processors, the longest
# first: each test's time measured in this tree, else in tests/test-costs.txt.
python3 scripts/test_costs.py seed build/host
tests=0
ctest --preset host -j "$(nproc)" || tests=$?
failed=0
if wait "$fuzz_pid"; then
  grep -E '^[a-z0-9_]+_fuzz: ' build/fuzz-check.log
else
  tail -n 60 build/fuzz-check.log
  echo "the fuzzers: failed (log: build/fuzz-check.log)" >&2
  failed=1
fi
if wait "$service_pid"; then
  echo "fuzz/build.sh: every fuzzer built and ran its seeds"
else
  tail -n 40 build/fuzz-service.log
  echo "fuzz/build.sh: failed (log: build/fuzz-service.log)" >&2
  failed=1
fi
[ "$failed" = 0 ] || exit 1
exit "$tests"
