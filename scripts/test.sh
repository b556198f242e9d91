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
include direction (scripts/check-includes.sh), builds the host side
(ASan, UBSan; build/host), the chip image (build/chip) and the fuzzers
(build/fuzz), with warnings as errors when CI is set, runs each fuzzer over
its seeds and 150 inputs, then every test (CTest, the host preset).
Beside these it builds the fuzzers once more with fuzz/build.sh from a
clean environment and runs their packed seeds, checked after the tests.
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
cmake --preset host "$werror" >/dev/null
cmake --build --preset host
cmake --preset chip "$werror" >/dev/null
cmake --build --preset chip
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
  local corpus name seeds
  for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    seeds=$(mktemp -d build/fuzz-service-seeds-XXXXXX)
    unzip -q "$service_out/${name}_seed_corpus.zip" -d "$seeds"
    "$service_out/$name" -runs=0 "$seeds" >"build/fuzz-service-$name.log" 2>&1 ||
      { tail -n 40 "build/fuzz-service-$name.log"; echo "fuzzer $name of fuzz/build.sh failed"; return 1; }
    rm -rf "$seeds"
  done
}
service_check >build/fuzz-service.log 2>&1 &
service_pid=$!
# A run that stops early takes the check with it.
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
# A short, fixed run of each fuzzer: 150 inputs, the seeds among them (seconds to half a minute each),
# all of them side by side; each one's output in its log, the last lines of a failed one shown.
cmake --preset fuzz "$werror" >/dev/null
cmake --build --preset fuzz
names=()
pids=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  SUPERVISOR_FUZZ_BUILT=1 scripts/fuzz.sh "$name" --runs 150 >"build/fuzz/$name.last-run.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  log=build/fuzz/$name.last-run.log
  if wait "${pids[$i]}"; then
    echo "$name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || echo done)"
  else
    tail -n 40 "$log"
    echo "fuzzer $name failed (log: $log)" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1
# Every test last but the service build's check.
# As many tests side by side as the machine has processors.
tests=0
ctest --preset host -j "$(nproc)" || tests=$?
if wait "$service_pid"; then
  echo "fuzz/build.sh: every fuzzer built and ran its seeds"
else
  tail -n 40 build/fuzz-service.log
  echo "fuzz/build.sh: failed (log: build/fuzz-service.log)" >&2
  exit 1
fi
exit "$tests"
