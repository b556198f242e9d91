// The serial trace group records the port's pins from the frames on the
// wire, and sigrok-cli's UART decoder reads back what was typed and answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"
#include "serial_console.h"
#include "sigrok_run.h"
#include "trace.h"

namespace {

// "uart-1: G" lines to text; "[0A]" is a line feed.
std::string Decoded(const std::string& out) {
  std::string text;
  size_t at = 0;
  while ((at = out.find("uart-1: ", at)) != std::string::npos) {
    at += 8;
    const size_t end = out.find('\n', at);
    const std::string item = out.substr(at, end - at);
    if (item == "[0A]") text += '\n';
    else text += item.empty() ? " " : item;
    at = end;
  }
  return text;
}

class SerialTraceTest : public SerialBoardTest {};

TEST_F(SerialTraceTest, TheSerialGroupRecordsBothDirectionsAsSigrokDecodesThem) {
  const boardtest::ScratchDir scratch("serial-trace");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  const std::string vcd = std::string(dir) + "/serial.vcd";
  std::vector<sim::PinId> pins;
  std::string error;
  ASSERT_TRUE(sim::ExpandTracePins({"serial"}, &pins, &error)) << error;
  sim::VcdTrace trace(*board, vcd, pins);
  runMs(5);
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
  trace.stop();
  // 9 + 19 characters, 11 bits each: at least one edge per character both ways.
  EXPECT_GT(trace.changes(), 2u * 28u);

  const std::string decoder = "sigrok-cli -i " + vcd +
                              " -I vcd:compress=1000000 -P uart:rx=PA10_USART1_RX:tx=PA9_USART1_TX:baudrate=38400:"
                              "parity=odd:format=ascii -A uart=";
  const auto rx = sigroktest::Command(decoder + "rx-data:rx-parity-err", std::string(dir) + "/rx.err");
  EXPECT_EQ(rx.status, 0) << rx.err;
  EXPECT_EQ(Decoded(rx.out), "GetSwVer\n") << rx.out;
  const auto tx = sigroktest::Command(decoder + "tx-data:tx-parity-err", std::string(dir) + "/tx.err");
  EXPECT_EQ(tx.status, 0) << tx.err;
  EXPECT_EQ(Decoded(tx.out), "SwVer KV8462 V1.27\n") << tx.out;
}

}  // namespace
