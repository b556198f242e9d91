#!/usr/bin/env python3
"""The cost of a fresh board for a test: the time from Board.start() (what
the pytest plugin's `board` fixture calls) to a started board (board-sim
up, its control socket greeted and subscribed), and on to the firmware's
first serial line in board time. Median, quartiles and range of N starts.

    PYTHONPATH=python python3 bench/boardsim_start_cost.py --board-sim build/host-release/sim/app/board-sim
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from boardsim import Board  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board-sim", default=None)
    parser.add_argument("--chip-image", default=None)
    parser.add_argument("-n", type=int, default=20, help="starts (default 20)")
    args = parser.parse_args()
    started, first_line, closed = [], [], []
    for _ in range(args.n):
        state = tempfile.mkdtemp(prefix="boardsim-bench-")
        t0 = time.perf_counter()
        board = Board.start(board_sim=args.board_sim, chip_image=args.chip_image, state_dir=state)
        t1 = time.perf_counter()
        board.serial.expect(r"^SwVer ", timeout=5)
        t2 = time.perf_counter()
        board._owns_state_dir = True
        board.close()
        t3 = time.perf_counter()
        started.append(t1 - t0)
        first_line.append(t2 - t0)
        closed.append(t3 - t2)

    def line(name, values):
        q = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
        print(f"{name:34} median {statistics.median(values) * 1000:7.1f} ms  quartiles {q[0] * 1000:6.1f}-"
              f"{q[2] * 1000:6.1f} ms  range {min(values) * 1000:6.1f}-{max(values) * 1000:6.1f} ms")

    print(f"{args.n} fresh boards ({args.board_sim or 'default board-sim'}"
          f"{', chip image ' + args.chip_image if args.chip_image else ''}), load {os.getloadavg()[0]:.1f}")
    line("start to a started board", started)
    line("start to the first serial line", first_line)
    line("close (SIGTERM, state saved)", closed)


if __name__ == "__main__":
    main()
