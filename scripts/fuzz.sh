#!/usr/bin/env bash
# Runs one fuzzer of fuzz/ (built with the fuzz preset) for SECONDS, or for a
# fixed number of runs with --runs N (the seeds count among them). New
# inputs of a timed run go to build/fuzz/corpus/NAME, those of a fixed run to
# a scratch directory (so every fixed run does the same); the seed corpus
# in fuzz/corpus/NAME is only read. A crashing input lands in
# build/fuzz/artifacts/. The dictionary fuzz/dict/NAME.dict is used where
# there is one. With --jobs N a timed run is a campaign over N cores
# (libFuzzer's -jobs: N workers sharing build/fuzz/corpus/NAME), and
# the corpus is minimised at its end. With --engine afl a timed run is AFL++'s
# instead (Debian's afl++): the fuzzer built by fuzz/build.sh with
# afl-clang-fast and AFL++'s libFuzzer driver (build/fuzz-afl), one main
# instance (-M) and N-1 secondary ones (-S) sharing the sync directory
# build/fuzz/afl/NAME; at the end its crashes go to build/fuzz/artifacts/ and
# every instance's queue is merged into build/fuzz/corpus/NAME, minimised
# with libFuzzer's -merge=1 as after a libFuzzer campaign.
# Usage: fuzz.sh NAME SECONDS [--jobs N] [--engine afl] | fuzz.sh NAME --runs N    (NAME: console_line_fuzz,
#        serial_line_fuzz, host_i2c_fuzz, eeprom_image_fuzz, eeprom_log_fuzz,
#        debug_link_fuzz, sensor_fuzz, bootloader_fuzz, i2c_socket_fuzz,
#        i2c_preload_fuzz; "all" for each in turn)
set -euo pipefail
usage() {
  cat <<USAGE
usage: scripts/fuzz.sh NAME SECONDS [--jobs N] [--engine ENGINE] | scripts/fuzz.sh NAME --runs N
       scripts/fuzz.sh [--help] [--version]
Runs the fuzzer NAME of fuzz/ (a folder of fuzz/corpus, or "all") for
SECONDS, or for N inputs with --runs N (--runs=N), the seeds among them.
--jobs N runs SECONDS on N cores with a shared corpus, minimised at the end.
--engine libfuzzer (the default) or afl: AFL++, a main instance and N-1
secondary ones (--jobs N) sharing build/fuzz/afl/NAME (timed runs only).
USAGE
}
# GNU-style options (util-linux getopt): --runs N and --runs=N, anywhere.
parsed=$(getopt --name fuzz.sh --options h --longoptions runs:,jobs:,engine:,help,version -- "$@") || { usage >&2; exit 2; }
eval set -- "$parsed"
runs=""
jobs=""
engine=libfuzzer
while true; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --engine) engine=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --version) echo "fuzz.sh (board supervisor tools)"; exit 0 ;;
    --) shift; break ;;
  esac
done
case "$engine" in
  libfuzzer) ;;
  afl) [ -z "$runs" ] || { usage >&2; exit 2; } ;;
  *) usage >&2; exit 2 ;;
esac
if [ -n "$jobs" ]; then
  [ -z "$runs" ] && [[ $jobs =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
fi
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
  for f in fuzz/corpus/*/; do "$0" "$(basename "$f")" "${@:2}" ${jobs:+--jobs "$jobs"} --engine "$engine"; done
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
dict=()
if [ -f "fuzz/dict/$name.dict" ]; then dict=(-dict="fuzz/dict/$name.dict"); fi
echo "== $name"
# Minimises into $found: the smallest set of inputs (seeds first) of the
# seed corpus, $found and the folders given with the same coverage.
minimise() {
  local minimised
  minimised=$(mktemp -d "build/fuzz/corpus/$name.min-XXXXXX")
  if "build/fuzz/fuzz/$name" -merge=1 "$minimised" "fuzz/corpus/$name" "$found" "$@" >"build/fuzz/$name.merge.log" 2>&1
  then
    rm -rf "$found"
    mv "$minimised" "$found"
  else
    rm -rf "$minimised"
    echo "$0: minimising the corpus failed (build/fuzz/$name.merge.log); kept as it was" >&2
  fi
  echo "== $name: corpus $(find "$found" -type f | wc -l) inputs in $found"
}
if [ "$engine" = afl ]; then
  out=$PWD/build/fuzz-afl/out
  if [ -z "${SUPERVISOR_FUZZ_BUILT:-}" ]; then
    # AFL++'s compiler wrappers and driver, the sanitizers of the fuzz preset.
    flags="-fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
    CC=afl-clang-fast CXX=afl-clang-fast++ CFLAGS="$flags" CXXFLAGS="$flags" \
      LIB_FUZZING_ENGINE=/usr/lib/afl/libAFLDriver.a OUT="$out" WORK="$PWD/build/fuzz-afl/work" \
      FUZZ_TARGETS="$name" fuzz/build.sh
  fi
  sync=build/fuzz/afl/$name
  logs=build/fuzz/logs/$name-afl
  rm -rf "$logs"
  mkdir -p "$sync" "$logs"
  # AFL++ takes the seeds from one folder: the seed corpus and what earlier
  # runs found.
  seeds=$(mktemp -d build/fuzz/scratch-XXXXXX)
  trap 'rm -rf "$seeds"' EXIT
  cp fuzz/corpus/"$name"/* "$seeds"/
  find "$found" -maxdepth 1 -type f -exec cp {} "$seeds"/ \;
  afl_dict=()
  if [ -f "fuzz/dict/$name.dict" ]; then afl_dict=(-x "fuzz/dict/$name.dict"); fi
  # No screen, any core (others may be busy), a run resumed where the last
  # one left its sync directory; the sanitizers abort, which AFL++ counts as
  # a crash. An input may take seconds of board time: 10 s per run at most.
  export AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_AUTORESUME=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
  export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
  cores=${jobs:-1}
  pids=()
  for k in $(seq 1 "$cores"); do
    if [ "$k" = 1 ]; then role=(-M main); else role=(-S "second$k"); fi
    afl-fuzz -i "$seeds" -o "$sync" "${role[@]}" -m none -t 10000 -V "$2" "${afl_dict[@]}" -- "$out/$name" \
      >"$logs/instance-$k.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
  executed=0
  for stats in "$sync"/*/fuzzer_stats; do
    [ -f "$stats" ] || continue
    n=$(sed -n 's/^execs_done *: *//p' "$stats")
    executed=$((executed + ${n:-0}))
  done
  crashes=0
  for crash in "$sync"/*/crashes/id:*; do
    [ -f "$crash" ] || continue
    instance=$(basename "$(dirname "$(dirname "$crash")")")
    cp "$crash" "build/fuzz/artifacts/afl-$name-$instance-$(basename "$crash" | cut -d, -f1 | tr : -)"
    crashes=$((crashes + 1))
  done
  echo "== $name: $executed inputs in $2 s on $cores cores ($((executed / $2 / cores)) per second and core), $crashes crashes"
  [ "$crashes" = 0 ] || { echo "== $name: crashing inputs in build/fuzz/artifacts/afl-$name-*"; status=1; }
  [ "$status" = 0 ] || tail -n 20 "$logs/instance-1.log"
  queues=()
  for queue in "$sync"/*/queue; do [ -d "$queue" ] && queues+=("$queue"); done
  minimise "${queues[@]}"
  exit "$status"
fi
if [ -z "$jobs" ]; then
  "build/fuzz/fuzz/$name" "${limit[@]}" "${dict[@]}" -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
    "$found" "fuzz/corpus/$name"
  exit 0
fi
# A campaign: N libFuzzer processes for SECONDS each, sharing the corpus
# directory (each reloads what the others add); the first finding stops
# that worker. Each worker's log is build/fuzz/logs/NAME-K.log.
logs=build/fuzz/logs/$name
rm -rf "$logs"
mkdir -p "$logs"
top=$PWD
status=0
started=$SECONDS
(cd "$logs" && "$top/build/fuzz/fuzz/$name" "${limit[@]}" "${dict[@]/-dict=/-dict=$top/}" -jobs="$jobs" -workers="$jobs" \
  -print_final_stats=1 -artifact_prefix="$top/build/fuzz/artifacts/" "$top/$found" "$top/fuzz/corpus/$name" \
  >/dev/null 2>&1) || status=$?
executed=0
for log in "$logs"/fuzz-*.log; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  executed=$((executed + ${n:-0}))
  grep -hE '^==[0-9]+==ERROR|^finding:|Test unit written' "$log" || true
done
# The seconds it ran: fewer than asked when a finding ended it.
elapsed=$((SECONDS - started))
[ "$elapsed" -gt 0 ] || elapsed=1
echo "== $name: $executed inputs in $elapsed s on $jobs cores ($((executed / elapsed / jobs)) per second and core)"
minimise
exit "$status"
