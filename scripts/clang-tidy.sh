#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the host build's
# compile_commands.json: the sources of firmware/, sim/ and tools/ (and
# tests/ with --tests), side by side. Prints each finding once (a header's
# finding comes from every file that includes it) and exits 1 when there
# is any, 0 when there is none, 2 when it cannot run.
# Usage: clang-tidy.sh [--tests] [--jobs N] [--help] [FILE...]
set -euo pipefail
me=clang-tidy.sh
usage() {
  cat <<USAGE
usage: scripts/$me [--tests] [--jobs N] [--help] [FILE...]
Runs clang-tidy (.clang-tidy's checks) on the host build's sources of
firmware/, sim/ and tools/ (the host preset's build/host, configured when
missing), each finding an error. FILE...: only those sources.
  --tests   the sources of tests/ as well
  --jobs N  clang-tidy processes side by side (default: the processors)
Needs clang-tidy (scripts/install-deps.sh lint).
USAGE
}
parsed=$(getopt --name "$me" --options hj: --longoptions help,tests,jobs: -- "$@") || { usage >&2; exit 2; }
eval set -- "$parsed"
tests=0
jobs=$(nproc)
while true; do
  case "$1" in
    --tests) tests=1; shift ;;
    -j | --jobs) jobs=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
  esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "$me: --jobs wants a positive number, not $jobs" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang-tidy >/dev/null; then
  echo "$me: clang-tidy is not installed: apt-get install clang-tidy (or scripts/install-deps.sh lint as root)" >&2
  exit 2
fi
build=build/host
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset host >/dev/null || { echo "$me: the host preset does not configure" >&2; exit 2; }
fi

# The sources to check: the ones asked for, or every one of the build below
# the chosen folders (generated files in the build tree are not ours).
dirs=(firmware sim tools)
[ "$tests" = 1 ] && dirs+=(tests)
mapfile -t files < <(python3 - "$root" "$build/compile_commands.json" "${dirs[@]}" <<'PY'
import json, os, sys
root, db, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in dirs and rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
if [ $# -gt 0 ]; then
  files=("$@")
fi
# The biggest sources first, so that the run does not end waiting for one.
mapfile -t files < <(for f in "${files[@]}"; do echo "$(stat -c %s "$f" 2>/dev/null || echo 0) $f"; done | sort -rn | cut -d' ' -f2-)
if [ ${#files[@]} -eq 0 ]; then
  echo "$me: no sources to check" >&2
  exit 2
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
start=$SECONDS
# Each file's report in a file of its own; clang-tidy's own failure (a file
# it cannot parse or find) counts as a finding too.
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'log="$3/$(echo "$2" | tr / _).log"
   clang-tidy -p "$1" --quiet "$2" >"$log" 2>&1 || echo "$2:1:1: error: clang-tidy failed with status $?" >>"$log"' \
  sh "$build" {} "$out"

# One finding: its "file:line:col: warning|error: ... [check]" line and the
# lines up to the next such line (the code and the caret), printed once.
python3 - "$root" "$out" <<'PY'
import os, re, sys
root, out = sys.argv[1], sys.argv[2]
head = re.compile(r"^(/[^:]+|[^:\s][^:]*):(\d+):(\d+): (warning|error): ")
found = {}
for name in sorted(os.listdir(out)):
    block = None
    for line in open(os.path.join(out, name), errors="replace"):
        line = line.rstrip("\n")
        m = head.match(line)
        if m:
            text = m.group(4) + ": " + line[m.end():]
            key = (os.path.relpath(os.path.normpath(m.group(1)), root), int(m.group(2)), int(m.group(3)), text)
            if key in found:
                block = None  # already seen from another file
            else:
                block = found[key] = []
            continue
        if block is not None and not line.endswith("warnings generated.") and not line.startswith("Suppressed "):
            block.append(line)
for (path, line, col, text) in sorted(found):
    print(f"{path}:{line}:{col}: {text}")
    for extra in found[(path, line, col, text)][:6]:
        print(extra)
open(os.path.join(out, "count"), "w").write(str(len(found)))
PY
count=$(cat "$out/count")
echo "$me: ${#files[@]} sources, $count findings, $((SECONDS - start)) s"
[ "$count" = 0 ]
