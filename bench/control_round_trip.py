#!/usr/bin/env python3
"""The round trip of one request on board-sim's control socket in virtual
time: starts board-sim --virtual --control in a scratch directory (its own
EEPROM file), sends REQUESTS requests one after the other from one client
and prints the median and the tail in microseconds.

usage: bench/control_round_trip.py BOARD_SIM [--count N] [--cmd time|temp]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("board_sim")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--cmd", choices=["time", "temp"], default="time")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="control-bench-") as scratch:
        path = os.path.join(scratch, "control.sock")
        env = dict(os.environ, XDG_STATE_HOME=scratch, XDG_RUNTIME_DIR=scratch)
        board = subprocess.Popen([options.board_sim, "--virtual", "--control", path, "--eeprom",
                                  os.path.join(scratch, "eeprom.bin")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=env)
        try:
            for line in board.stdout:
                if b"control socket on" in line:
                    break
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(path)
            stream = client.makefile("rb")
            stream.readline()  # hello
            args = {"channel": "0x9A.1"} if options.cmd == "temp" else {}
            times = []
            for i in range(options.count):
                request = (json.dumps({"id": i, "cmd": options.cmd, "args": args}) + "\n").encode()
                start = time.perf_counter_ns()
                client.sendall(request)
                reply = json.loads(stream.readline())
                times.append((time.perf_counter_ns() - start) / 1000.0)
                assert reply["id"] == i and reply["ok"], reply
            times.sort()
            print(f"{options.cmd}: {options.count} requests, median {statistics.median(times):.1f} us, "
                  f"p90 {times[int(len(times) * 0.9)]:.1f} us, p99 {times[int(len(times) * 0.99)]:.1f} us")
        finally:
            board.terminate()
            board.wait(timeout=30)


if __name__ == "__main__":
    main()
