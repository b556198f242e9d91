#!/usr/bin/env python3
"""The round trip of one request over the front panel's WebSocket
(board-sim --web) in virtual time: starts board-sim --virtual --web 0 in a
scratch directory (its own EEPROM file), sends COUNT requests one after the
other from one WebSocket client and prints the median and the tail in
microseconds; compare bench/control_round_trip.py (the Unix socket).

usage: bench/web_round_trip.py BOARD_SIM [--count N] [--cmd time|temp]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import web_server_test as web  # noqa: E402 (the test's own client)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("board_sim")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--cmd", choices=["time", "temp"], default="time")
    options = parser.parse_args()
    web.BOARD_SIM = options.board_sim
    board = web.Board("--virtual")
    try:
        ws = web.WebSocket(board)
        ws.message()  # hello
        args = {"channel": "0x9A.1"} if options.cmd == "temp" else {}
        times = []
        for i in range(options.count):
            start = time.perf_counter_ns()
            reply = ws.request({"id": i, "cmd": options.cmd, "args": args})
            times.append((time.perf_counter_ns() - start) / 1000.0)
            assert reply["ok"], reply
        times.sort()
        print(f"{options.cmd}: {options.count} requests, median {statistics.median(times):.1f} us, "
              f"p90 {times[int(len(times) * 0.9)]:.1f} us, p99 {times[int(len(times) * 0.99)]:.1f} us")
        ws.close()
    finally:
        board.close()


if __name__ == "__main__":
    main()
