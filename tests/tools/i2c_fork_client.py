#!/usr/bin/python3
"""A host program that opens the bus and then forks, run through
scripts/host-exec.sh: parent and child read the register window through the
descriptor they share, each its own stretch of the identification block,
and count the replies that are not what was read before the fork. Prints
one line per process: "NAME READS wrong W errors E"."""
import os
import sys

from smbus2 import SMBus

WINDOW = 0x28
READS = int(sys.argv[1]) if len(sys.argv) > 1 else 300

bus = SMBus(1)
block = bus.read_i2c_block_data(WINDOW, 0, 27)
sys.stdout.flush()


def reads(name, offset, length):
    want = block[offset:offset + length]
    wrong = errors = 0
    for _ in range(READS):
        try:
            if bus.read_i2c_block_data(WINDOW, offset, length) != want:
                wrong += 1
        except OSError:
            errors += 1
    return "%s %d wrong %d errors %d" % (name, READS, wrong, errors)


child = os.fork()
if child == 0:
    line = reads("child", 3, 6)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    os._exit(0)
line = reads("parent", 0, 27)
os.waitpid(child, 0)
print(line)
bus.close()
