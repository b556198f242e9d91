#!/usr/bin/env python3
"""A host daemon for the board supervisor: loads the kernel watchdog,
reports the host's boot progress and kicks the watchdog, over i2c-dev.

It is what a host's init system would start once the kernel is up:

    host_daemon.py --timeout 60 --kick-interval 5

1. waits for the supervisor's identification block, unlocks the
   register window and writes the watchdog time-out (offset 160,
   RegKernelTimeOut): the supervisor arms its kernel watchdog;
2. reports the kernel stage (offset 129, RegBootProgress, 0x01), waits
   --boot-delay seconds for the rest of the boot, then reports the boot
   complete (0x81): from now on the watchdog is binding;
3. kicks the watchdog every --kick-interval seconds (0x81 again) and
   prints the supervisor's watchdog state (offsets 251-255);
4. on SIGTERM (a clean shutdown before a reboot) announces the reboot
   with --reboot-reason (offset 132, RegPlanedRebootReason), so that the
   supervisor logs the coming reset as announced, and ends.

Standard library only: the bus is /dev/i2c-N opened with os.open and
addressed with the I2C_SLAVE ioctl; each register access is a write of
the offset (and the data), and a read of the bytes from there, as with a
small serial EEPROM. On the simulated board run it through
scripts/host-exec.sh, or with boardsim's Board.host_env(): it then lives
in the board's time.
"""

import argparse
import fcntl
import os
import signal
import struct
import sys
import time

I2C_SLAVE = 0x0703
WINDOW = 0x28

REG_RESET_CAUSE = 128
REG_BOOT_PROGRESS = 129
REG_PLANNED_REBOOT_REASON = 132
REG_SECURE_KEY = 144
REG_SECURE_KEY_ANSWER = 148
REG_KERNEL_TIMEOUT = 160
REG_WATCHDOG_STATE = 251

ID_BLOCK_LENGTH = 22
BOOT_KERNEL = 0x01
BOOT_COMPLETE = 0x81
MODES = {0: "off", 1: "armed", 2: "kernel started", 3: "running"}


class Window:
    """The supervisor's register window on the host's I2C bus."""

    def __init__(self, bus):
        self.fd = os.open(f"/dev/i2c-{bus}", os.O_RDWR)
        fcntl.ioctl(self.fd, I2C_SLAVE, WINDOW)

    def write(self, offset, *data):
        os.write(self.fd, bytes([offset, *data]))

    def read(self, offset, length):
        os.write(self.fd, bytes([offset]))
        return os.read(self.fd, length)

    def unlock(self):
        # Reading offset 144 makes a fresh key; written back it unlocks the
        # protected registers for the next 2 s.
        key = self.read(REG_SECURE_KEY, 4)
        self.write(REG_SECURE_KEY_ANSWER, *key)

    def wait_until_up(self, seconds):
        """Waits for the supervisor's identification block (its first byte
        is 22 once the firmware has set the window up after its start)."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                if self.read(0, 1)[0] == ID_BLOCK_LENGTH:
                    return True
            except OSError:
                pass  # not answering yet
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)

    def watchdog_state(self):
        raw = self.read(REG_WATCHDOG_STATE, 5)
        mode = raw[0]
        (left_ms,) = struct.unpack(">i", raw[1:5])
        return mode, left_ms


class Stop(Exception):
    """SIGTERM: the host shuts down for a reboot."""


def stop(*_):
    raise Stop()


def say(text):
    print(f"[{time.monotonic():9.3f}] host-daemon: {text}", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bus", type=int, default=1, help="the host's I2C bus, /dev/i2c-N (default 1)")
    parser.add_argument("--timeout", type=int, default=60, help="kernel watchdog time-out in seconds (20-255)")
    parser.add_argument("--kick-interval", type=float, default=5.0, help="seconds between two kicks")
    parser.add_argument("--boot-delay", type=float, default=1.0,
                        help="seconds from the kernel stage to the boot complete")
    parser.add_argument("--reboot-reason", type=lambda v: int(v, 0), default=0x12,
                        help="reason announced on SIGTERM (1-255)")
    parser.add_argument("--kicks", type=int, default=0, help="end after this many kicks (0: run until stopped)")
    args = parser.parse_args(argv)
    if not 20 <= args.timeout <= 255:
        parser.error("--timeout takes 20 to 255 seconds")
    if not 1 <= args.reboot_reason <= 255:
        parser.error("--reboot-reason takes 1 to 255")
    if args.kick_interval <= 0:
        parser.error("--kick-interval must be positive")

    # Raised out of the sleep (or the bus access) it interrupts.
    signal.signal(signal.SIGTERM, stop)

    try:
        window = Window(args.bus)
    except OSError as e:
        print(f"host-daemon: /dev/i2c-{args.bus}: {e.strerror}", file=sys.stderr)
        return 1

    if not window.wait_until_up(30):
        print("host-daemon: the supervisor did not come up within 30 s", file=sys.stderr)
        return 1
    try:
        window.unlock()
        window.write(REG_KERNEL_TIMEOUT, args.timeout)
        say(f"watchdog time-out {args.timeout} s, last reset cause 0x{window.read(REG_RESET_CAUSE, 1)[0]:02x}")
        window.write(REG_BOOT_PROGRESS, BOOT_KERNEL)
        say("kernel stage reported")
        time.sleep(args.boot_delay)
        window.write(REG_BOOT_PROGRESS, BOOT_COMPLETE)
        mode, left = window.watchdog_state()
        say(f"boot complete reported; watchdog {MODES.get(mode, mode)}, {left} ms left")
        kicks = 0
        while True:
            time.sleep(args.kick_interval)
            window.write(REG_BOOT_PROGRESS, BOOT_COMPLETE)
            kicks += 1
            mode, left = window.watchdog_state()
            say(f"kick {kicks}; watchdog {MODES.get(mode, mode)}, {left} ms left")
            if args.kicks and kicks >= args.kicks:
                return 0
    except Stop:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        window.write(REG_PLANNED_REBOOT_REASON, args.reboot_reason)
        say(f"reboot announced, reason 0x{args.reboot_reason:02x}")
        return 0
    except OSError as e:
        print(f"host-daemon: the supervisor does not answer: {e.strerror}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
