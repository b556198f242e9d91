#!/usr/bin/python3
"""A serial client on board-sim's pseudo-terminal, with pyserial at 38400 8O1.

Sends a line whose answer marks the end of the start-up output, then
"GetSwVer", and requires the version line as the very next line.
Exit code 0 on success; the reason on stderr otherwise.
"""
import sys
import time

import serial


def read_line(port, deadline):
    line = b""
    while time.monotonic() < deadline:
        byte = port.read(1)
        if not byte:
            continue
        if byte == b"\n":
            return line.decode("ascii", "replace")
        line += byte
    raise TimeoutError("no complete line in time (got %r)" % line)


def main():
    path = sys.argv[1]
    port = serial.Serial(path, baudrate=38400, bytesize=serial.EIGHTBITS,
                         parity=serial.PARITY_ODD, stopbits=serial.STOPBITS_ONE, timeout=0.2)
    deadline = time.monotonic() + 30
    # Characters sent before the firmware's port is up are lost: repeat a
    # harmless command until it is answered (the banner may come first).
    answered = False
    while not answered:
        port.write(b"SetTemperature 7\n")
        retry = min(time.monotonic() + 2, deadline)
        try:
            while not answered:
                answered = read_line(port, retry) == "Ack"
        except TimeoutError:
            if time.monotonic() >= deadline:
                raise
    port.write(b"GetSwVer\n")
    reply = read_line(port, deadline)
    while reply == "Ack":  # a repeated probe answered late
        reply = read_line(port, deadline)
    if reply != "SwVer KV8462 V1.27":
        print("unexpected reply %r" % reply, file=sys.stderr)
        return 1
    print(reply)
    return 0


if __name__ == "__main__":
    sys.exit(main())
