// The temperature monitors: physical values through the devices' register
// formats into the firmware's tenths of a degree, every register pair
// against an independent reference, the report forms and a missing monitor.
#include <gtest/gtest.h>

#include <cmath>

#include "core/Tick.h"
#include "devices/fan_controller.h"
#include "devices/temp_monitor.h"
#include "float_conversions.h"
#include "monitoring/TempSens.h"
#include "serial_console.h"

using sim::kMilli;
using sim::kSecond;

namespace {

// The next one-second reading after now has been taken.
void WaitForReading(sim::Board& board) { board.runFor(1100 * kMilli); }
// Exactly one more reading cycle: up to its timer's expiry, then until the
// cycle has re-armed it at its end.
void OneReading(sim::Board& board) {
  board.runUntil([] { return TempFanReadTimer == 0; }, 1100 * kMilli);
  board.runUntil([] { return TempFanReadTimer > 990; }, 2 * kSecond);
}

}  // namespace

// Values set as temperatures on the devices, read by the firmware's
// one-second cycle: the register bytes the device shows and the slot value.
TEST_F(StartedBoardTest, PhysicalTemperaturesArriveInTenthsOfADegree) {
  struct Case {
    uint8_t monitor;
    int channel;
    double celsius;
    uint8_t high, low;
    int slot;
    int16_t tenths;
  };
  const Case cases[] = {
      {0x9A, 1, 25.0, 0x01, 0x90, 0, 250},  // n = 400 sixteenths
      {0x9A, 4, 82.5, 0x05, 0x28, 3, 825},
      {0x9C, 1, 0.0, 0x00, 0x00, 4, 0},
      {0x9C, 4, -5.0, 0x00, 0x00, 7, 0},                   // below 0 the format has no room: it reads 0
      {0x9C, 4, 511.9375, 0x1F, 0xFF, 7, 5119},            // the format's top
      {0x9A, 2, 75.0, 0x06, 0x66, 1, 750},                 // 500 mV: reading 1638
      {0x9A, 3, 75.0 + 500.0 / 2.2, 0x00, 0x00, 2, 3022},  // 0 mV: reading 0
      {0x9C, 2, 75.0 - (3000 * 0.30518 - 500.0) / 2.2, 0x0B, 0xB8, 5, -1138},  // reading 3000
      {0x9C, 3, 25.0, 0x07, 0xCF, 6, 249},                                     // 610 mV reads as 1999: 24.9
  };
  for (const Case& c : cases) {
    sim::TempMonitor& m = board->tempMonitor(c.monitor);
    m.setTemperature(c.channel, c.celsius);
    const uint8_t reg = static_cast<uint8_t>(4 + 2 * (c.channel - 1));
    EXPECT_EQ(m.registerValue(reg), c.high) << c.celsius;
    EXPECT_EQ(m.registerValue(reg + 1), c.low) << c.celsius;
    WaitForReading(*board);
    EXPECT_EQ(TemperatureSensor[c.slot], c.tenths) << "0x" << std::hex << int{c.monitor} << "." << c.channel;
  }
}

// The three top bits of a direct reading are not part of the number.
TEST_F(StartedBoardTest, TopBitsOfADirectReadingAreIgnored) {
  for (uint8_t high : {0x01, 0x21, 0x41, 0xC1, 0xE1}) {
    ASSERT_TRUE(board->tempMonitor(0x9A).setRegisters(4, {high, 0x90}));
    WaitForReading(*board);
    EXPECT_EQ(TemperatureSensor[0], 250) << std::hex << int{high};
  }
}

// Every register pair of both formats against the reference; the direct one
// is exact arithmetic, the analogue one gives the value of the conversion in
// single and double precision for every reading (floatref), also within a
// tenth of the real-number formula.
TEST(TemperatureConversion, EveryRegisterPairOfBothFormats) {
  for (unsigned high = 0; high < 256; ++high) {
    for (unsigned low = 0; low < 256; ++low) {
      const unsigned direct = (high % 32u) * 256u + low;
      ASSERT_EQ(ConvertDirectTemperature(high, low), static_cast<int16_t>(direct * 10u / 16u)) << high << " " << low;
      const unsigned n = (high % 64u) * 256u + low;
      const int16_t got = ConvertAnalogueTemperature(high, low);
      ASSERT_EQ(got, floatref::AnalogueTemperature(n)) << high << " " << low;
      const double exact = ((500.0 - n * 0.30518) / 2.2 + 75.0) * 10.0;
      ASSERT_LE(std::fabs(got - std::trunc(exact)), 1.0) << n;
    }
  }
}

TEST_F(SerialBoardTest, ReportsCarryEightOrNineValuesAndXForAMissingMonitor) {
  board->fanController().setTemperature(41);
  board->tempMonitor(0x9A).setTemperature(1, 30.0);
  exchange("GetTemperature 1");
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, 2500 * kMilli));
  EXPECT_EQ(terminal().lines().back().text, "Temperature 300 249 249 250 250 249 249 250");
  terminal().clearReceived();
  exchange("GetTemperature2 1");
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, 2500 * kMilli));
  EXPECT_EQ(terminal().lines().back().text, "Temperature2 300 249 249 250 250 249 249 250 410");

  board->tempMonitor(0x9C).setPresent(false);
  WaitForReading(*board);
  terminal().clearReceived();
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, 1500 * kMilli));
  EXPECT_EQ(terminal().lines().back().text, "Temperature2 300 249 249 250 X X X X 410");
  for (int slot = 4; slot < 8; ++slot) EXPECT_EQ(TemperatureSensor[slot], kNoTemperature);

  board->tempMonitor(0x9C).setPresent(true);
  WaitForReading(*board);
  EXPECT_EQ(TemperatureSensor[4], 250) << "readings come back with the monitor";
  exchange("GetTemperature2 0");
  terminal().clearReceived();
  runSeconds(3);
  EXPECT_TRUE(terminal().lines().empty()) << "0 stops the report";
}

// The set-up writes exactly the documented values, and nothing else.
TEST_F(StartedBoardTest, MonitorsGetTheirConfigurationAndNothingElse) {
  for (auto [address, value] : {std::pair<uint8_t, uint8_t>{0x9A, 0x18}, {0x9C, 0x1F}}) {
    const auto& writes = board->tempMonitor(address).writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].reg, 1u);
    EXPECT_EQ(writes[1].reg, 2u);
    EXPECT_EQ(writes[0].value, value);
    EXPECT_EQ(writes[1].value, value);
  }
}

// A monitor that vanishes inside the 16-byte read: its address and the
// register byte were acknowledged, so the read goes on and the bytes after
// it read as the pull-ups' 0xFF (a transmitting slave needs no acknowledge;
// the firmware cannot tell). The slots take those values for one cycle, then
// the monitor is missing (X) until it answers again.
TEST_F(StartedBoardTest, MonitorVanishingInsideItsReadAndComingBack) {
  board->tempMonitor(0x9C).vanishAfterBytes(5);  // address, register, address, two bytes
  OneReading(*board);
  EXPECT_EQ(TemperatureSensor[4], ConvertDirectTemperature(0xFF, 0xFF)) << "registers 4-5 read as 0xFF";
  EXPECT_EQ(TemperatureSensor[5], ConvertAnalogueTemperature(0xFF, 0xFF));
  OneReading(*board);
  for (int slot = 4; slot < 8; ++slot) EXPECT_EQ(TemperatureSensor[slot], kNoTemperature) << slot;
  board->tempMonitor(0x9C).setPresent(true);
  OneReading(*board);
  EXPECT_EQ(TemperatureSensor[4], 250);
  EXPECT_EQ(board->restartCount(), 0);
}
