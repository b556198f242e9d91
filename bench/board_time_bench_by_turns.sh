#!/bin/bash
# Two builds of board_time_bench by turns, on one processor: the board
# seconds per host second each run prints (its own figure, from the start
# of main), then the median, the lowest and the highest of each build.
# Taking turns keeps the comparison fair when the machine's speed drifts.
#
#   bench/board_time_bench_by_turns.sh OLD_BENCH NEW_BENCH [idle|busy] [board seconds] [runs] [cpu]
#
# e.g. with a build of an older commit in a worktree of its own:
#   bench/board_time_bench_by_turns.sh /tmp/old/build/host-release/bench/board_time_bench \
#       build/host-release/bench/board_time_bench idle 600 11 3
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OLD_BENCH NEW_BENCH [idle|busy] [board seconds] [runs] [cpu]" >&2
  exit 2
fi
old="$1" new="$2" mode="${3:-idle}" seconds="${4:-600}" runs="${5:-11}" cpu="${6:-3}"
for bench in "$old" "$new"; do
  [ -x "$bench" ] || { echo "$0: $bench: not an executable" >&2; exit 2; }
done

# The figure of one run: "idle: 600 board s in 0.080 host s: 7500 board s per host s".
figure() {
  taskset -c "$cpu" "$1" "$mode" "$seconds" | sed -n 's/.*: \([0-9][0-9]*\) board s per host s$/\1/p'
}

olds=() news=()
for ((i = 0; i < runs; i++)); do
  olds+=("$(figure "$old")")
  news+=("$(figure "$new")")
done

summary() {
  local name="$1"
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1; all = all " " $1 }
    END { printf "%s: median %d (%d-%d), runs:%s\n", name, v[int((NR + 1) / 2)], v[1], v[NR], all }'
}
echo "$mode $seconds board s, $runs runs each by turns on cpu $cpu, board s per host s"
summary old "${olds[@]}"
summary new "${news[@]}"
