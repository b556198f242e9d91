// The i2c1 trace group records the host's bus from the I2C model's bit
// slots, and sigrok-cli's I2C decoder reads back the host's transfers: a
// write with an offset, a read after a repeated START, an address that
// nobody acknowledges and a byte cut by a STOP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "board_fixture.h"
#include "devices/host_processor.h"
#include "register_window.h"
#include "scratch_dir.h"
#include "sigrok_run.h"
#include "trace.h"

namespace {

// "i2c-1: Data write: 00" lines, one item per line, without the prefix.
std::string Decoded(const std::string& out) {
  std::string items;
  size_t at = 0;
  while ((at = out.find("i2c-1: ", at)) != std::string::npos) {
    at += 7;
    const size_t end = out.find('\n', at);
    items += out.substr(at, end - at) + "\n";
    at = end;
  }
  return items;
}

std::string Hex(uint8_t b) {
  char s[3];
  std::snprintf(s, sizeof s, "%02X", b);
  return s;
}

TEST_F(BoardTest, TheI2c1GroupRecordsHostTransfersAsSigrokDecodesThem) {
  runMs(1000);  // the first start is formatting the blank store
  const boardtest::ScratchDir scratch("i2c1-trace");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  const std::string vcd = std::string(dir) + "/i2c1.vcd";
  std::vector<sim::PinId> pins;
  std::string error;
  ASSERT_TRUE(sim::ExpandTracePins({"i2c1"}, &pins, &error)) << error;
  sim::VcdTrace trace(*board, vcd, pins);
  sim::HostProcessor& host = board->host();
  EXPECT_TRUE(host.write(kWindowAddress7, {0x86, 0x41}).ok());  // the message area
  runMs(1);
  const auto read = host.writeRead(kWindowAddress7, {0x86}, 2);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.data.size(), 2u);
  EXPECT_EQ(read.data[0], 0x41);
  runMs(1);
  const uint8_t nobody = 0x50;
  EXPECT_EQ(host.write(nobody, {0x00}).status, -ENXIO);
  runMs(1);
  sim::HostProcessor::Message cut;  // a STOP after three bits of the second byte
  cut.address7 = kWindowAddress7;
  cut.data = {0x86, 0x42};
  cut.cutAtByte = 1;
  cut.cutBits = 3;
  EXPECT_EQ(host.transfer({cut}).status, -EIO);
  runMs(1);
  trace.stop();

  const auto r = sigroktest::Command(
      "sigrok-cli -i " + vcd +
          " -I vcd:compress=1000000 -P i2c:scl=PB6_I2C1_SCL:sda=PB7_I2C1_SDA -A "
          "i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-write:warnings",
      std::string(dir) + "/i2c.err");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string window = Hex(kWindowAddress7);
  const std::string expected = "Start\nWrite\nAddress write: " + window +
                               "\nACK\nData write: 86\nACK\nData write: 41\nACK\nStop\n"
                               "Start\nWrite\nAddress write: " +
                               window +
                               "\nACK\nData write: 86\nACK\n"
                               "Start repeat\nRead\nAddress read: " +
                               window + "\nACK\nData read: " + Hex(read.data[0]) +
                               "\nACK\n"
                               "Data read: " +
                               Hex(read.data[1]) +
                               "\nNACK\nStop\n"
                               "Start\nWrite\nAddress write: " +
                               Hex(nobody) +
                               "\nNACK\nStop\n"
                               "Start\nWrite\nAddress write: " +
                               window + "\nACK\nData write: 86\nACK\nStop\n";
  EXPECT_EQ(Decoded(r.out), expected) << r.out;
}

}  // namespace
