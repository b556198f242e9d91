#!/usr/bin/python3
"""Tab in board-sim's control console, typed in a pseudo-terminal (pexpect):
a command name completed and run, a command's own word completed, help's
command word completed, and a file name after `flash load`.

Usage: console_completion.py BOARD_SIM STATE_DIR
Exit code 0 on success; the reason on stderr otherwise.
"""
import os
import sys

import pexpect


def main():
    board_sim, state = sys.argv[1], sys.argv[2]
    env = dict(os.environ, XDG_STATE_HOME=state, XDG_RUNTIME_DIR=state, TERM="xterm")
    session = pexpect.spawn(board_sim, ["--virtual", "--eeprom", os.path.join(state, "eeprom.bin")],
                            env=env, encoding="utf-8", timeout=20, dimensions=(24, 120))
    session.logfile_read = open(os.path.join(state, "session.log"), "w")
    session.expect("> ")
    # "no" + Tab is "now", which prints the board time.
    session.send("no\t")
    session.expect("w")
    session.send("\r")
    session.expect(r"\[0\.000\] now")
    session.expect("> ")
    # flash's own word: "flash bu" + Tab is "flash built".
    session.send("flash bu\t")
    session.expect("ilt")
    session.send("\r")
    session.expect(r"flash: the built image \(")
    session.expect("> ")
    # help's word is a command name.
    session.send("help serial-m\t")
    session.expect("ode ")
    session.send("\r")
    session.expect(r"usage: serial-mode \[BAUD\]")
    session.expect("> ")
    # After "flash load" a file name.
    image = os.path.join(state, "image-to-load.bin")
    with open(image, "wb") as f:
        f.write(b"\x00" * 64)
    session.send("flash load " + os.path.join(state, "image-to-l") + "\t")
    session.expect("oad.bin")
    session.send("\r")
    session.expect(r"flash: 64 bytes from ")
    session.expect("> ")
    session.sendline("quit")
    session.expect(pexpect.EOF)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except pexpect.ExceptionPexpect as e:
        print("console_completion.py: %s" % e.__class__.__name__, file=sys.stderr)
        sys.exit(1)
