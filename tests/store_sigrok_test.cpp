// A log write and a log readout on the EEPROM bus, recorded as a VCD trace
// and decoded by sigrok-cli's I2C decoder: the decoded bus traffic is what
// the firmware meant to send, and the bit clock stays between 50 and 100 kHz.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "devices/eeprom_24c02.h"
#include "serial_console.h"
#include "sigrok_run.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"
#include "store_scenario.h"
#include "trace.h"

namespace {

// The decoder's annotations as "Start", "Address write: A0", "Data write: 04", "ACK", ...
std::vector<std::string> Annotations(const std::string& out) {
  std::vector<std::string> items;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    const size_t colon = line.find(": ");
    if (line.rfind("i2c-1", 0) != 0 || colon == std::string::npos) continue;
    items.push_back(line.substr(colon + 2));
  }
  return items;
}

// What the firmware sends for a register or range access, in the decoder's words.
void Write(std::vector<std::string>& v, const std::vector<uint8_t>& bytes) {
  char b[32];
  v.push_back("Start");
  v.push_back("Write");
  std::snprintf(b, sizeof b, "Address write: %02X", bytes[0]);
  v.push_back(b);
  v.push_back("ACK");
  for (size_t i = 1; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "Data write: %02X", bytes[i]);
    v.push_back(b);
    v.push_back("ACK");
  }
  v.push_back("Stop");
}
void Read(std::vector<std::string>& v, uint8_t address, const std::vector<uint8_t>& data) {
  char b[32];
  v.insert(v.end(), {"Start", "Write", "Address write: A0", "ACK"});
  std::snprintf(b, sizeof b, "Data write: %02X", address);
  v.insert(v.end(), {b, "ACK", "Start repeat", "Read", "Address read: A1", "ACK"});
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(b, sizeof b, "Data read: %02X", data[i]);
    v.push_back(b);
    v.push_back(i + 1 == data.size() ? "NACK" : "ACK");
  }
  v.push_back("Stop");
}

class SigrokTraceTest : public SerialBoardTest {};

TEST_F(SigrokTraceTest, LogWriteAndReadoutDecodeAsTheFirmwareMeantThem) {
  uint8_t r = 9;
  board->callOnChip([&] { r = CheckLogEEPromEmpty(1); });
  ASSERT_EQ(r, 0u);
  board->eeprom().setByte(0x04, 3);
  const std::string vcd = std::string(BINARY_DIR) + "/store_sigrok_bus1.vcd";
  std::vector<sim::PinId> pins;
  std::string error;
  ASSERT_TRUE(sim::ExpandTracePins({"bus1"}, &pins, &error)) << error;
  {
    sim::VcdTrace trace(*board, vcd, pins);
    board->callOnChip([] { CreateLogEntry(33, 100); });
    uint8_t slot[5] = {};
    board->callOnChip([&] { ReadI2CEERange(1, 0xA0, 0x10 + 5 * 3, 5, slot); });
    trace.stop();
    EXPECT_GT(trace.changes(), 500u);
  }
  const auto& img = board->eeprom().contents();
  const std::vector<uint8_t> entry(img.begin() + 0x1F, img.begin() + 0x24);
  ASSERT_EQ(storetest::EntryInSlot(img, 3).code, 33);

  std::vector<std::string> expected;
  Read(expected, 0x04, {0x03});                                                                   // index
  for (int i = 0; i < 5; ++i) Write(expected, {0xA0, static_cast<uint8_t>(0x1F + i), entry[i]});  // the slot
  Write(expected, {0xA0, 0x04, 0x04});                                                            // index + 1
  Read(expected, 0x1F, entry);                                                                    // the readout

  const sigroktest::CommandResult run = sigroktest::Command(
      "sigrok-cli -i " + vcd +
          " -I vcd:compress=1000 -P i2c:scl=PC0_SCL1:sda=PC1_SDA1:address_format=unshifted -A i2c=addr-data",
      std::string(BINARY_DIR) + "/store_sigrok_stderr.txt");
  EXPECT_EQ(run.err, "") << "sigrok-cli complained";
  ASSERT_FALSE(run.out.empty()) << "no decode";
  const auto got = Annotations(run.out);
  EXPECT_EQ(got, expected) << run.out;
  EXPECT_TRUE(storetest::Violations(*board).empty());

  // The bit clock from the trace file: rising edges of SCL1 within a byte.
  std::ifstream in(vcd);
  std::string line;
  std::string sclId;
  uint64_t t = 0, lastRise = 0;
  std::vector<uint64_t> periods;
  while (std::getline(in, line)) {
    if (line.find("PC0_SCL1") != std::string::npos) {
      std::stringstream ss(line);
      std::string w[4];
      ss >> w[0] >> w[1] >> w[2] >> w[3];
      sclId = w[3];
    } else if (!line.empty() && line[0] == '#') {
      t = std::stoull(line.substr(1));
    } else if (!sclId.empty() && line == "1" + sclId) {
      if (lastRise != 0 && t - lastRise < 30000) periods.push_back(t - lastRise);
      lastRise = t;
    }
  }
  ASSERT_FALSE(periods.empty());
  uint64_t fastest = periods[0], slowest = periods[0];
  for (uint64_t p : periods) {
    fastest = std::min(fastest, p);
    slowest = std::max(slowest, p);
  }
  std::printf("bus 1 bit clock from the trace: %.1f kHz (read bits) to %.1f kHz (byte boundaries)\n",
              1e6 / static_cast<double>(fastest), 1e6 / static_cast<double>(slowest));
  EXPECT_GE(fastest, 10000u) << "over 100 kHz";
  EXPECT_LE(slowest, 20500u) << "well under 50 kHz";
}

}  // namespace
