#!/usr/bin/python3
"""An interactive session with board-sim's control console in a pseudo-terminal
(pexpect): history recall with the Up arrow, a line typed while the board
prints, Ctrl-C stopping a long run, the board running on afterwards, and the
serial monitor showing what a client on the serial pseudo-terminal (pyserial)
types and gets.

Usage: console_session.py BOARD_SIM STATE_DIR
Exit code 0 on success; the reason on stderr otherwise.
"""
import os
import re
import sys
import time

import pexpect
import serial

UP = "\x1b[A"


def board_time(session):
    session.sendline("status")
    session.expect(r"time +([0-9.]+) s")
    t = float(session.match.group(1))
    session.expect("bus1")
    session.expect("> ")
    return t


def main():
    board_sim, state = sys.argv[1], sys.argv[2]
    env = dict(os.environ, XDG_STATE_HOME=state, TERM="xterm")
    session = pexpect.spawn(board_sim, ["--show-leds", "--eeprom", os.path.join(state, "eeprom.bin")],
                            env=env, encoding="utf-8", timeout=20, dimensions=(24, 120))
    session.logfile_read = open(os.path.join(state, "session.log"), "w")
    session.expect(r"serial console on (\S+)")
    port_path = session.match.group(1)
    session.expect("> ")

    # History: the Up arrow brings back the line before, Enter runs it again.
    session.sendline("rtc")
    session.expect(r"rtc: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")
    session.expect("> ")
    session.send(UP)
    session.expect("rtc")
    session.send("\r")
    session.expect(r"rtc: \d{4}-")
    session.expect("> ")

    # The board prints (LED changes) while a line is half typed: the line is
    # drawn again under what was printed and completes as typed.
    session.send("sta")
    session.expect(r"(lit|dark)\r\n(\r|\x1b\[K)*> sta")
    session.send("tus\r")
    session.expect(r"time +[0-9.]+ s")
    session.expect("> ")

    # Ctrl-C stops a run of ten minutes at once, and the console goes on.
    before = board_time(session)
    session.sendline("run 10min")
    time.sleep(1)
    sent = time.monotonic()
    session.sendintr()
    session.expect(r"run: stopped by Ctrl-C at ([0-9.]+) s")
    took = time.monotonic() - sent
    if took >= 1.0:
        print("Ctrl-C took %.3f s to stop the run" % took, file=sys.stderr)
        return 1
    session.expect("> ")
    # The board runs on in real time after the stop.
    stopped = board_time(session)
    time.sleep(1.5)
    later = board_time(session)
    if not before < stopped < later or later - stopped < 1.0:
        print("board time %.3f, %.3f after the stop, %.3f 1.5 s later" % (before, stopped, later), file=sys.stderr)
        return 1

    # The monitor in real time, with a client attached to the serial console.
    session.sendline("monitor on")
    session.expect("monitor: on")
    session.expect("> ")
    port = serial.Serial(port_path, 38400, parity=serial.PARITY_ODD, timeout=0.2)
    port.write(b"GetSwVer\n")
    session.expect(r"\[[0-9.]+\] > GetSwVer\r\n")
    session.expect(r"\[[0-9.]+\] < SwVer KV8462 V1.27\r\n")
    port.close()

    session.sendline("quit")
    session.expect(pexpect.EOF)
    session.close()
    if session.exitstatus != 0:
        print("board-sim ended with %r" % session.exitstatus, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
