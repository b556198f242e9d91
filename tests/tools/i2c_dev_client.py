#!/usr/bin/python3
"""A host program on i2c-dev, run through scripts/host-exec.sh: python3-smbus2
reads the register window's identification block in three ways, and plain
os/fcntl calls show what errno each failure gives. Prints one line per
result; the test compares them."""
import errno
import fcntl
import os

from smbus2 import SMBus, i2c_msg

I2C_SLAVE = 0x0703
WINDOW = 0x28


def hexes(values):
    return " ".join("%02x" % v for v in values)


def error_name(call):
    try:
        call()
    except OSError as e:
        return errno.errorcode[e.errno]
    return "no error"


with SMBus(1) as bus:
    print("i2c-block", hexes(bus.read_i2c_block_data(WINDOW, 0, 27)))
    print("smbus-block", hexes(bus.read_block_data(WINDOW, 0)))
    write, read = i2c_msg.write(WINDOW, [0]), i2c_msg.read(WINDOW, 27)
    bus.i2c_rdwr(write, read)
    print("rdwr", hexes(list(read)))
    print("funcs %08x" % bus.funcs)
    print("absent", error_name(lambda: bus.read_byte_data(0x29, 0)))

fd = os.open("/dev/i2c-1", os.O_RDWR)
print("address 0x80", error_name(lambda: fcntl.ioctl(fd, I2C_SLAVE, 0x80)))
print("unknown ioctl", error_name(lambda: fcntl.ioctl(fd, 0x0799, 0)))
fcntl.ioctl(fd, I2C_SLAVE, 0x29)
print("read absent", error_name(lambda: os.read(fd, 1)))
fcntl.ioctl(fd, I2C_SLAVE, WINDOW)
os.write(fd, bytes([0x03]))
print("read", hexes(os.read(fd, 6)))
os.close(fd)
print("other bus", error_name(lambda: os.open("/dev/i2c-3", os.O_RDWR)))
