// A trace keeps the edges at its two ends: a frame whose start bit falls on
// the trace's first time stamp (the trace started at the instant the
// terminal began to send), and a transfer whose STOP comes at the instant
// the trace stops. sigrok-cli decodes both whole. Board values (the
// temperatures, the fan, the RGB LED) are VCD real variables beside the pins.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "devices/fan_controller.h"
#include "devices/host_processor.h"
#include "devices/temp_monitor.h"
#include "register_window.h"
#include "scratch_dir.h"
#include "serial_console.h"
#include "sigrok_run.h"
#include "trace.h"

namespace {

// The items a decoder prints, one per line, without the "name-1: " prefix.
std::string Items(const std::string& out, const std::string& prefix) {
  std::string items;
  size_t at = 0;
  while ((at = out.find(prefix, at)) != std::string::npos) {
    at += prefix.size();
    const size_t end = out.find('\n', at);
    items += out.substr(at, end - at) + "\n";
    at = end;
  }
  return items;
}

std::string UartText(const std::string& out) {
  std::string text;
  std::istringstream items(Items(out, "uart-1: "));
  for (std::string item; std::getline(items, item);) text += item == "[0A]" ? "\n" : item;
  return text;
}

std::vector<sim::PinId> Pins(const std::string& group) {
  std::vector<sim::PinId> pins;
  std::string error;
  EXPECT_TRUE(sim::ExpandTracePins({group}, &pins, &error)) << error;
  return pins;
}

class TraceEdgesTest : public SerialBoardTest {
 protected:
  boardtest::ScratchDir dir{"trace-edges"};
};

TEST_F(TraceEdgesTest, AFrameStartingWithTheTraceDecodesWhole) {
  const std::string vcd = dir.path() + "/serial.vcd";
  sim::VcdTrace trace(*board, vcd, Pins("serial"));
  // The terminal's first start bit falls on the trace's first time stamp.
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
  trace.stop();
  const auto rx = sigroktest::Command("sigrok-cli -i " + vcd +
                                          " -I vcd:compress=1000000 -P uart:rx=PA10_USART1_RX:baudrate=38400:"
                                          "parity=odd:format=ascii -A uart=rx-data",
                                      dir.path() + "/rx.err");
  EXPECT_EQ(rx.status, 0) << rx.err;
  EXPECT_EQ(rx.err, "");
  EXPECT_EQ(UartText(rx.out), "GetSwVer\n") << rx.out;
}

TEST_F(TraceEdgesTest, ATransferEndingWithTheTraceDecodesWhole) {
  const std::string vcd = dir.path() + "/i2c1.vcd";
  sim::VcdTrace trace(*board, vcd, Pins("i2c1"));
  EXPECT_TRUE(board->host().write(kWindowAddress7, {0x86, 0x41}).ok());
  trace.stop();  // at the instant the host's write returns
  const auto r = sigroktest::Command("sigrok-cli -i " + vcd +
                                         " -I vcd:compress=1000000 -P i2c:scl=PB6_I2C1_SCL:sda=PB7_I2C1_SDA"
                                         " -A i2c=start:stop:ack:nack:address-write:data-write",
                                     dir.path() + "/i2c.err");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  char window[3];
  std::snprintf(window, sizeof window, "%02X", kWindowAddress7);
  EXPECT_EQ(Items(r.out, "i2c-1: "), std::string("Start\nWrite\nAddress write: ") + window +
                                         "\nACK\nData write: 86\nACK\nData write: 41\nACK\nStop\n")
      << r.out;
}

// Every time stamp of a VCD file grows, and the file ends on one later than
// its last change, so that a viewer shows the last levels for a while.
TEST_F(TraceEdgesTest, TimeStampsGrowAndTheLastComesAfterTheLastChange) {
  const std::string vcd = dir.path() + "/both.vcd";
  std::vector<sim::PinId> pins = Pins("i2c1");
  for (const sim::PinId& p : Pins("serial")) pins.push_back(p);
  sim::VcdTrace trace(*board, vcd, pins);
  board->terminal().typeLine("GetSwVer");
  EXPECT_TRUE(board->host().write(kWindowAddress7, {0x86, 0x41}).ok());
  trace.stop();
  std::ifstream in(vcd);
  std::string line;
  long long last = -1;
  bool changeAfterStamp = false, definitionsEnded = false;
  while (std::getline(in, line)) {
    if (line == "$enddefinitions $end") definitionsEnded = true;
    if (!definitionsEnded || line.empty()) continue;
    if (line[0] == '#') {
      const long long t = std::stoll(line.substr(1));
      EXPECT_GT(t, last) << line;
      last = t;
      changeAfterStamp = false;
    } else if (line[0] == '0' || line[0] == '1') {
      changeAfterStamp = true;
    }
  }
  EXPECT_FALSE(changeAfterStamp) << "the file ends on a change without a later time stamp";
}

// "name value" pairs of the real variables at the end of a trace.
std::map<std::string, double> LastValues(const std::string& vcd) {
  std::ifstream in(vcd);
  std::map<std::string, std::string> names;  // identifier -> name
  std::map<std::string, double> values;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string type, size, id, name;
      words >> type >> size >> id >> name;
      if (type == "real") names[id] = name;
    } else if (!first.empty() && first[0] == 'r') {
      std::string id;
      words >> id;
      if (names.count(id) != 0u) values[names[id]] = std::stod(first.substr(1));
    }
  }
  return values;
}

TEST_F(TraceEdgesTest, BoardValuesAreRealVariablesThatFollowTheBoard) {
  const std::string vcd = dir.path() + "/values.vcd";
  std::vector<sim::PinId> pins;
  std::vector<sim::TraceValue> values;
  std::string error;
  ASSERT_TRUE(sim::ExpandTraceSignals({"values", "host-reset"}, &pins, &values, &error)) << error;
  EXPECT_FALSE(pins.empty());
  sim::VcdTrace trace(*board, vcd, pins, values);
  board->tempMonitor(0x9A).setTemperature(1, 82.5);
  board->tempMonitor(0x9C).setTemperature(2, 40.0);
  board->fanController().setTemperature(71);
  runMs(20000);  // the firmware reads the sensors once a second and drives the fan
  const double duty = board->fanController().duty();
  const double rpm = board->fanController().rpm();
  trace.stop();
  const std::map<std::string, double> last = LastValues(vcd);
  for (const char* name : {"temp_9A_1", "temp_9A_2", "temp_9A_3", "temp_9A_4", "temp_9C_1", "temp_9C_2", "temp_9C_3",
                           "temp_9C_4", "temp_98", "fan_duty", "fan_rpm", "rgb_red", "rgb_green", "rgb_blue"}) {
    EXPECT_EQ(last.count(name), 1u) << name << " missing";
  }
  EXPECT_DOUBLE_EQ(last.at("temp_9A_1"), 82.5);
  EXPECT_DOUBLE_EQ(last.at("temp_9C_2"), 40.0);
  EXPECT_DOUBLE_EQ(last.at("temp_9A_3"), 25.0);
  EXPECT_DOUBLE_EQ(last.at("temp_98"), 71.0);
  EXPECT_DOUBLE_EQ(last.at("fan_duty"), duty);
  EXPECT_NEAR(last.at("fan_rpm"), rpm, 1.0);
  EXPECT_GT(duty, 0.0);

  // Unknown names are refused with the known ones named.
  EXPECT_FALSE(sim::ExpandTraceSignals({"temp_9B_1"}, &pins, &values, &error));
  EXPECT_NE(error.find("values"), std::string::npos) << error;

  // The timeline script draws the trace as a PNG, and refuses a file that is
  // no trace with status 1.
  const std::string script = std::string("/usr/bin/python3 ") + SOURCE_DIR + "/tools/trace_timeline.py ";
  const std::string png = dir.path() + "/values.png";
  const auto drawn = sigroktest::Command(script + vcd + " " + png, dir.path() + "/plot.err");
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  std::ifstream image(png, std::ios::binary);
  char magic[8] = {};
  image.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto refused = sigroktest::Command(script + dir.path() + "/plot.err " + png, dir.path() + "/plot2.err");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("trace_timeline:"), std::string::npos) << refused.err;
}

}  // namespace
