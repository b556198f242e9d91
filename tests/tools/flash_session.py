#!/usr/bin/python3
"""A flash programmer session against board-sim, as a service technician runs it.

Usage: flash_session.py BOARD_SIM WORKDIR BUILT_IMAGE

Starts board-sim (real time, its own --eeprom and --flash files in WORKDIR),
asks the firmware for a program key over the pseudo-terminal (pyserial,
38400 8O1), confirms "SetProgram" with it and runs the real stm32flash at
57600 Bd, with no console command typed (the serial adapter takes the
frame format the chip's USART is set to: 8E1 in the bootloader):
  1. read the whole 64 KB flash: it must begin with BUILT_IMAGE, the rest erased;
  2. write a changed image (the built image and a data block after it),
     verify it, and start it with Go at the flash start.
Then the firmware must answer "GetSwVer" again, and the flash state file
must hold the changed image. Last, the recovery of a board whose firmware
does not answer: BOOT0 high and a power cycle start the bootloader, which
stm32flash finds; BOOT0 low and a power cycle start the firmware again. stm32flash's own output is printed as it ran;
the exit code is 0 when everything held, 1 otherwise, with the reason.
"""
import os
import subprocess
import sys
import termios
import time

import serial

from pty_client import read_line

FLASH_SIZE = 64 * 1024


def fail(why):
    print("FAILED: " + why, flush=True)
    sys.exit(1)


def wait_for_version(port, what):
    """Asks for the version until the firmware answers it."""
    deadline = time.monotonic() + 30
    while True:
        port.write(b"GetSwVer\n")
        try:
            if read_line(port, time.monotonic() + 1.0) == "SwVer KV8462 V1.27":
                return
        except TimeoutError:
            pass
        if time.monotonic() > deadline:
            fail("the firmware did not answer GetSwVer " + what)


def wait_for_output(sim, text, seconds):
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        line = sim.stdout.readline()
        if not line:
            break
        seen.append(line.rstrip("\n"))
        print("board-sim: " + line.rstrip("\n"), flush=True)
        if text in line:
            return
    fail("board-sim never printed %r (saw %r)" % (text, seen))


def drain(path):
    """Drops what the pseudo-terminal holds in both directions."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        termios.tcflush(fd, termios.TCIOFLUSH)
    finally:
        os.close(fd)


def console(sim, line):
    sim.stdin.write(line + "\n")
    sim.stdin.flush()


def stm32flash(args, log_name, workdir):
    command = ["stm32flash", "-b", "57600", "-m", "8n1"] + args
    print("$ " + " ".join(command), flush=True)
    started = time.monotonic()
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    wall = time.monotonic() - started
    out = run.stdout.decode("ascii", "replace")
    with open(os.path.join(workdir, log_name), "w") as log:
        log.write(out)
    print(out, flush=True)
    print("stm32flash exit status %d, %.1f s wall time" % (run.returncode, wall), flush=True)
    return run.returncode, out, wall


def firmware_key_and_enter(path):
    port = serial.Serial(path, baudrate=38400, bytesize=serial.EIGHTBITS,
                         parity=serial.PARITY_ODD, stopbits=serial.STOPBITS_ONE, timeout=0.2)
    # The banner may come before or after the port opened.
    wait_for_version(port, "at start")
    deadline = time.monotonic() + 30
    port.reset_input_buffer()
    port.write(b"GetProgramKey\n")
    line = ""
    while not line.startswith("ProgramKey "):
        line = read_line(port, deadline)
    key = line.split()[1]
    print("firmware: " + line, flush=True)
    port.write(("SetProgram %s\n" % key).encode())
    time.sleep(0.3)
    port.close()


def main():
    board_sim, workdir, built_path = sys.argv[1], sys.argv[2], sys.argv[3]
    built = open(built_path, "rb").read()
    flash_file = os.path.join(workdir, "flash.bin")
    env = dict(os.environ, XDG_STATE_HOME=workdir, XDG_RUNTIME_DIR=workdir)
    sim = subprocess.Popen([board_sim, "--eeprom", os.path.join(workdir, "eeprom.bin"), "--flash", flash_file],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        first = sim.stdout.readline()
        prefix = "serial console on "
        if not first.startswith(prefix):
            fail("board-sim printed %r" % first)
        path = first[len(prefix):].split(" ")[0]
        firmware_key_and_enter(path)
        wait_for_output(sim, "board: system bootloader", 10)

        read_back = os.path.join(workdir, "read.bin")
        console(sim, "now")
        wait_for_output(sim, "] now", 5)
        status, out, wall_read = stm32flash(["-r", read_back, path], "stm32flash-read.log", workdir)
        if status != 0:
            fail("stm32flash -r exit status %d" % status)
        for expected in ["Device ID    : 0x0440", "Version      : 0x31"]:
            if expected not in out:
                fail("stm32flash -r output lacks %r" % expected)
        data = open(read_back, "rb").read()
        if len(data) != FLASH_SIZE:
            fail("read %d bytes, not the whole 64 KB flash" % len(data))
        if data[:len(built)] != built or data[len(built):] != b"\xff" * (FLASH_SIZE - len(built)):
            fail("the flash read back is not the built image followed by erased flash")
        print("read back: the built image (%d bytes) and erased flash" % len(built), flush=True)

        changed = os.path.join(workdir, "changed.bin")
        block = bytes((i * 7 + 3) & 0xFF for i in range(4096))
        pad = (-len(built)) % 1024  # to the next 1 KB page
        image = built + b"\xff" * pad + block
        open(changed, "wb").write(image)
        console(sim, "now")
        wait_for_output(sim, "] now", 5)
        status, out, wall_write = stm32flash(["-w", changed, "-v", "-g", "0x0", path], "stm32flash-write.log", workdir)
        if status != 0:
            fail("stm32flash -w -v -g exit status %d" % status)
        for expected in ["Wrote and verified address", "Starting execution at address 0x08000000... done."]:
            if expected not in out:
                fail("stm32flash -w output lacks %r" % expected)
        wait_for_output(sim, "board: firmware started at", 10)

        # stm32flash leaves the terminal in a mode pyserial cannot take over: start from a sane one.
        subprocess.run(["stty", "-F", path, "sane", "raw", "-echo", "38400"], check=False)
        port = serial.Serial(path, baudrate=38400, parity=serial.PARITY_ODD, timeout=0.2)
        wait_for_version(port, "after Go")
        port.close()
        print("firmware: SwVer KV8462 V1.27 after Go", flush=True)
        stored = open(flash_file, "rb").read()
        if stored[:len(image)] != image or stored[len(image):] != b"\xff" * (FLASH_SIZE - len(image)):
            fail("the flash state file does not hold the changed image")
        print("flash state file: the changed image", flush=True)
        print("wall time: read %.1f s, write+verify+go %.1f s" % (wall_read, wall_write), flush=True)

        console(sim, "boot0 high")
        wait_for_output(sim, "boot0: high", 5)
        time.sleep(0.5)  # the firmware's last answers drain
        drain(path)
        console(sim, "power-cycle")
        wait_for_output(sim, "board: system bootloader", 10)
        time.sleep(0.2)
        drain(path)
        status, out, _ = stm32flash([path], "stm32flash-boot0.log", workdir)
        if status != 0 or "Device ID    : 0x0440" not in out:
            fail("with BOOT0 high stm32flash found no bootloader (exit status %d)" % status)
        console(sim, "boot0 low")
        wait_for_output(sim, "boot0: low", 5)
        console(sim, "power-cycle")
        subprocess.run(["stty", "-F", path, "sane", "raw", "-echo", "38400"], check=False)
        port = serial.Serial(path, baudrate=38400, parity=serial.PARITY_ODD, timeout=0.2)
        wait_for_version(port, "after BOOT0 low and a power cycle")
        port.close()
        print("firmware: SwVer KV8462 V1.27 after BOOT0 low and a power cycle", flush=True)
        console(sim, "quit")
        sim.stdin.close()
        sim.wait(timeout=20)
        rest = sim.stdout.read()
        for line in rest.splitlines():
            print("board-sim: " + line, flush=True)
    finally:
        if sim.poll() is None:
            sim.kill()
    print("OK", flush=True)


if __name__ == "__main__":
    main()
