#!/usr/bin/env bash
# The firmware's line and branch coverage (clang source-based coverage):
# the test command's tests on an instrumented build (the coverage preset),
# then, separately, the fuzzers' seed corpora, each input run once, on an
# instrumented build of the fuzz targets (the coverage-fuzz preset). Writes
# HTML reports to build/coverage/ (tests/, fuzz/ and all/, each with an
# index.html) and the lines nothing reached (uncovered.txt), and prints one line per firmware module (lines and branches)
# for each part and for both together; the last line is
#   firmware lines: NN.N%
# for firmware/ outside platform/chip. A report, not a check: failing tests
# or fuzzers are named, and the report is made of what ran.
set -euo pipefail
usage() {
  cat <<USAGE
usage: scripts/coverage.sh [--tests REGEX] [--no-fuzz] [--jobs N] [--help] [--version]
Builds the coverage presets (build/coverage-host, build/coverage-fuzz), runs
the tests (CTest; --tests: only those matching REGEX) and each fuzzer once
over its seed corpus (fuzz/corpus/NAME; --no-fuzz: not), and writes the HTML
reports to build/coverage/{tests,fuzz,all}/index.html. Prints a summary per
firmware module of each part and of both together, the last line
"firmware lines: NN.N%". Installs the Debian packages it needs when run as
root (scripts/install-deps.sh host fuzz coverage).
USAGE
}
parsed=$(getopt --name coverage.sh --options h --longoptions tests:,no-fuzz,jobs:,help,version -- "$@") || {
  usage >&2
  exit 2
}
eval set -- "$parsed"
tests_regex=""
fuzz=1
jobs=8
while true; do
  case "$1" in
    --tests) tests_regex=$2; shift 2 ;;
    --no-fuzz) fuzz=0; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --version) echo "coverage.sh (board supervisor tools)"; exit 0 ;;
    --) shift; break ;;
  esac
done
[ $# -eq 0 ] || { echo "coverage.sh: no arguments are taken: $*" >&2; usage >&2; exit 2; }
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "coverage.sh: --jobs takes a number: $jobs" >&2; exit 2; }
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh host fuzz coverage

out=build/coverage
host=build/coverage-host
lib=$host/firmware/libfirmware.so
rm -rf "$out"
mkdir -p "$out/profiles"
log() { echo "coverage.sh: $*" >&2; }

cmake --preset coverage >/dev/null
cmake --build --preset coverage -- -j"$jobs"

# Reports of one merged profile: HTML in $out/NAME and the summary lines.
# Only the firmware library is instrumented, so only firmware/ is shown
# (platform/chip is never built on the host). No source filter: ccache's
# base folder leaves the library's file names relative to its build folder.
report() {
  local name=$1 profile=$2 label=${3:-}
  llvm-cov show "$lib" -instr-profile="$profile" -format=html -output-dir="$out/$name" \
    -show-branches=count -show-line-counts-or-regions -Xdemangler=c++filt >/dev/null 2>"$out/$name.warnings" || true
  llvm-cov export "$lib" -instr-profile="$profile" -summary-only >"$out/$name.json"
  python3 scripts/coverage_summary.py "$out/$name.json" --root firmware ${label:+--label "$label"}
}

# The counters survive a simulated reset: a function that only a console
# command runs before a power cycle is still counted after it, and the
# start-up ran twice. (Counters restored with the firmware's globals would
# show the command's function never run.)
check=$(mktemp -d "${TMPDIR:-/tmp}/coverage-reset-check.XXXXXX")
trap 'rm -rf "$check"' EXIT
printf 'run 2s\nserial GetDebugMsg\nrun 1s\npower-cycle\nrun 2s\n' >"$check/session.txt"
LLVM_PROFILE_FILE="$check/%p.profraw" XDG_STATE_HOME="$check/state" XDG_RUNTIME_DIR="$check" \
  "$host/sim/app/board-sim" --virtual --eeprom "$check/eeprom.bin" --script "$check/session.txt" \
  >"$check/transcript.txt" 2>&1 || { cat "$check/transcript.txt" >&2; log "the reset check's board-sim run failed"; exit 1; }
llvm-profdata merge -sparse "$check"/*.profraw -o "$check/run.profdata"
llvm-cov export "$lib" -instr-profile="$check/run.profdata" firmware/serial/Commands.cpp firmware/core/main_wdg.cpp \
  >"$check/run.json"
python3 - "$check/run.json" <<'PY' || exit 1
import json, sys
counts = {}
for data in json.load(open(sys.argv[1]))['data']:
    for f in data['functions']:
        counts[f['name']] = counts.get(f['name'], 0) + f['count']
debug = sum(c for n, c in counts.items() if 'SendDebugMsg' in n)
init = sum(c for n, c in counts.items() if 'InitAll' in n)
if debug < 1 or init < 2:
    print(f'coverage.sh: counters lost at a reset: SendDebugMsg run {debug} times before the power cycle, '
          f'InitAll {init} times (starts)', file=sys.stderr)
    sys.exit(1)
print(f'counters across a reset: SendDebugMsg {debug} (run before the power cycle only), InitAll {init} (starts)')
PY

# The tests: every process that loads the firmware library (test programs,
# board-sim started by tests) merges its counts into a small pool of files.
# Some tests run board-sim as another user (a read-only folder must refuse
# root's writes too): the pool is open to every user.
failed_tests=0
mkdir -p "$out/profiles/tests"
chmod 1777 "$out/profiles/tests"
(umask 000 && LLVM_PROFILE_FILE="$root/$out/profiles/tests/%8m.profraw" \
  ctest --preset coverage -j "$jobs" ${tests_regex:+-R "$tests_regex"}) >"$out/ctest.log" 2>&1 || failed_tests=1
grep -E '% tests passed' "$out/ctest.log" || true
[ "$failed_tests" = 0 ] || {
  log "some tests failed (build/coverage/ctest.log); the report counts what ran"
  sed -n '/The following tests FAILED/,$p' "$out/ctest.log" >&2
}
compgen -G "$out/profiles/tests/*.profraw" >/dev/null || { log "no test loaded the firmware library: no report"; exit 1; }
llvm-profdata merge -sparse "$out"/profiles/tests/*.profraw -o "$out/tests.profdata"
profiles=("$out/tests.profdata")

# The fuzzers' seed corpora, each input once (-runs=0). The fuzz targets
# change often: a part that does not build or run is named and left out.
if [ "$fuzz" = 1 ]; then
  if cmake --preset coverage-fuzz >"$out/fuzz-build.log" 2>&1 &&
    cmake --build --preset coverage-fuzz -- -j"$jobs" >>"$out/fuzz-build.log" 2>&1; then
    for corpus in fuzz/corpus/*/; do
      name=$(basename "$corpus")
      target=build/coverage-fuzz/fuzz/$name
      [ -x "$target" ] || { log "no fuzz target $name in build/coverage-fuzz"; continue; }
      LLVM_PROFILE_FILE="$root/$out/profiles/fuzz/$name-%4m.profraw" \
        "$target" -runs=0 "$corpus" >"$out/fuzz-$name.log" 2>&1 || log "fuzzer $name failed over its corpus ($out/fuzz-$name.log)"
    done
    if compgen -G "$out/profiles/fuzz/*.profraw" >/dev/null; then
      llvm-profdata merge -sparse "$out"/profiles/fuzz/*.profraw -o "$out/fuzz.profdata"
      profiles+=("$out/fuzz.profdata")
    fi
  else
    log "the fuzz targets did not build with coverage ($out/fuzz-build.log); their corpora are left out"
  fi
fi

echo "== tests"
report tests "$out/tests.profdata" tests
if [ -f "$out/fuzz.profdata" ]; then
  echo "== fuzz corpora"
  report fuzz "$out/fuzz.profdata" "fuzz corpora"
fi
llvm-profdata merge -sparse "${profiles[@]}" -o "$out/all.profdata"
# The lines nothing reached, FILE: FIRST-LAST ... (docs/coverage.md says why).
llvm-cov show "$lib" -instr-profile="$out/all.profdata" -show-line-counts >"$out/all.txt" 2>/dev/null
python3 scripts/coverage_summary.py --root firmware --uncovered "$out/all.txt" >"$out/uncovered.txt"
echo "== tests and fuzz corpora (HTML: $out/all/index.html, lines not reached: $out/uncovered.txt)"
report all "$out/all.profdata"
