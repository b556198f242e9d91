#!/usr/bin/env python3
"""board-sim's resident memory over a long run.

Starts board-sim (the release build unless --board-sim names another) with
its own state files and socket in a scratch directory, drives its console
from a pipe and reads VmRSS and VmHWM from /proc after every board hour
(and after the first board minute, the start). Prints one line per sample
and the growth from the start at the end; exit status 1 when the resident
memory grew by more than --limit-mb.

Mixes (--mix):
  storm  the host resets itself whenever it comes out of reset
  soak   every board minute: a console command on the serial line, a host
         reset, a power cycle every ten minutes, and socket clients: raw
         requests on the host I2C socket and, every ten minutes, i2cget
         through scripts/host-exec.sh
  idle   nothing but the board itself (for --chip-image)

  bench/board_sim_memory_soak.py --mix storm --hours 24
  bench/board_sim_memory_soak.py --mix soak --hours 24
  bench/board_sim_memory_soak.py --mix soak --hours 6 --chip-image build/chip/supervisor.elf
  bench/board_sim_memory_soak.py --mix storm --hours 1 --real-time
"""
import argparse
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def memory(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])  # kB
    return values["VmRSS"], values["VmHWM"]


class BoardSim:
    def __init__(self, program, scratch, extra):
        self.socket = os.path.join(scratch, "i2c.sock")
        args = [program, "--eeprom", os.path.join(scratch, "eeprom.bin"), "--flash",
                os.path.join(scratch, "flash.bin"), "--i2c-socket", self.socket] + extra
        env = dict(os.environ, XDG_STATE_HOME=scratch, XDG_RUNTIME_DIR=scratch)
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr,
                                  env=env, bufsize=0)
        self.pending = b""
        self.until("host I2C bus")

    def drain_for(self, seconds):
        """Reads (and drops) what board-sim prints for `seconds`: its output
        pipe never fills, so it never waits on it."""
        end = time.time() + seconds
        while True:
            left = end - time.time()
            if left <= 0:
                return
            ready, _, _ = select.select([self.p.stdout], [], [], left)
            if ready and not os.read(self.p.stdout.fileno(), 65536):
                raise SystemExit("board-sim ended")

    def until(self, text):
        want = text.encode()
        while want not in self.pending:
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise SystemExit("board-sim ended: " + self.pending[-2000:].decode(errors="replace"))
            self.pending += chunk
            if len(self.pending) > 1 << 20:
                self.pending = self.pending[-65536:]
        self.pending = self.pending[self.pending.index(want) + len(want):]

    def lines(self, *lines):
        """Types the lines and waits until the last has run."""
        # An unknown-looking but harmless command: "rtc" prints the clock.
        text = "".join(l + "\n" for l in lines) + "rtc\n"
        self.p.stdin.write(text.encode())
        self.until("> rtc\n")

    def quit(self):
        self.p.stdin.write(b"quit\n")
        self.p.stdin.close()
        out = self.p.stdout.read()
        return self.p.wait()


def raw_read(path, offset, length):
    """One register-window read over the socket's wire format."""
    body = bytes([1, 2, 0, 0]) + struct.pack("<HHHH", 0x28, 0, 1, 0) + struct.pack("<HHHH", 0x28, 1, length, 0) + bytes([offset])
    frame = struct.pack("<II", 0x32495342, len(body)) + body
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(path)
    s.sendall(frame)
    got = b""
    while len(got) < 12:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--board-sim", default=os.path.join(ROOT, "build/host-release/sim/app/board-sim"))
    ap.add_argument("--mix", choices=("storm", "soak", "idle"), default="storm")
    ap.add_argument("--hours", type=int, default=24)
    ap.add_argument("--chip-image")
    ap.add_argument("--real-time", action="store_true", help="in real time (default --virtual)")
    ap.add_argument("--limit-mb", type=float, default=2.0)
    a = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="board-sim-soak-")
    try:
        extra = [] if a.real_time else ["--virtual"]
        if a.chip_image:
            extra += ["--chip-image", a.chip_image]
        board = BoardSim(a.board_sim, scratch, extra)
        pid = board.p.pid
        if a.mix == "storm":
            board.lines("host storm on")
        board.lines("run 1min")
        start_rss, start_hwm = memory(pid)
        wall0 = time.time()
        print("board hour 0 (after 1 min): VmRSS %d kB, VmHWM %d kB" % (start_rss, start_hwm), flush=True)
        host_exec = os.path.join(ROOT, "scripts/host-exec.sh")
        requests = answered = tools = tools_ok = 0
        for hour in range(1, a.hours + 1):
            if a.mix == "soak":
                for minute in range(60):
                    board.lines("serial GetSwVer", "host reset", "run 30s")
                    for offset, length in ((0x00, 27), (0x90, 4)):
                        reply = raw_read(board.socket, offset, length)
                        requests += 1
                        answered += len(reply) >= 12 and struct.unpack("<i", reply[8:12])[0] == 0
                    if minute % 10 == 0:
                        tools += 1
                        tools_ok += subprocess.run([host_exec, "--socket", board.socket, "i2cget", "-y", "1", "0x28",
                                                    "0x00"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                   check=False).returncode == 0
                        board.lines("power-cycle")
                    board.lines("run 30s")
            elif a.real_time:
                for quarter in range(1, 4):
                    board.drain_for(900)
                    rss, hwm = memory(pid)
                    print("  %d min: VmRSS %d kB, VmHWM %d kB" % ((hour - 1) * 60 + quarter * 15, rss, hwm), flush=True)
                board.drain_for(900)
            else:
                board.lines("run 60min")
            rss, hwm = memory(pid)
            print("board hour %d (%.0f s): VmRSS %d kB, VmHWM %d kB" % (hour, time.time() - wall0, rss, hwm), flush=True)
        if a.mix == "soak":
            print("socket requests %d (%d answered), i2cget runs %d (%d succeeded)" % (requests, answered, tools, tools_ok))
        end_rss, end_hwm = memory(pid)
        board.lines("host")
        status = board.quit()
        grown = (end_rss - start_rss) / 1024.0
        print("VmRSS %d kB at the start, %d kB after %d board hours: %+.2f MB; VmHWM %d kB; exit status %d"
              % (start_rss, end_rss, a.hours, grown, end_hwm, status))
        return 0 if grown <= a.limit_mb and status == 0 else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
