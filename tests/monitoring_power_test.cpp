// The power monitors: configuration on request, the report's numbers with
// the 16-bit wrap, and a monitor that stops answering in the middle of a
// report.
#include <gtest/gtest.h>

#include "core/Tick.h"
#include "devices/power_monitor.h"
#include "float_conversions.h"
#include "hostif/I2C.h"
#include "monitoring/PowerSens.h"
#include "serial_console.h"

using sim::kMilli;
using sim::kSecond;

namespace {

class PowerTest : public SerialBoardTest {
 protected:
  void readings(uint8_t address, uint16_t a, uint16_t b) {
    board->powerMonitor(address).setRegister(1, a);
    board->powerMonitor(address).setRegister(3, b);
  }
  // The text received from now over `seconds`.
  std::string textOver(double seconds) {
    terminal().clearReceived();
    runSeconds(seconds);
    return terminal().receivedText();
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(PowerTest, ReportNumbersAndConfiguration) {
  readings(0x80, 100, 400);   // 10000, 100 x 1024 >> 11 = 50, 10000 x 0.84210527 = 8421
  readings(0x82, 3, 2622);    // 25 x 2622 = 65550 wraps to 14; 65550 x 0.71304345 in single precision: 46740
  readings(0x88, 0xFFFF, 0);  // 65535 x 1024 >> 11 = 32767
  exchange("GetPowerSense 1");
  const uint16_t config[4][2] = {{0x00, 0x44DF}, {0x05, 0x0400}, {0x06, 0}, {0x07, 0}};
  for (uint8_t address : {0x80, 0x82, 0x88}) {
    const auto& writes = board->powerMonitor(address).writes();
    ASSERT_EQ(writes.size(), 4u) << std::hex << int{address};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(writes[i].reg, config[i][0]);
      EXPECT_EQ(writes[i].value, config[i][1]);
    }
  }
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, 1500 * kMilli));
  EXPECT_EQ(terminal().lines().back().text, "Power 10000 50 8421 14 1 46740 0 32767 0");
  const std::string text = textOver(3.5);
  EXPECT_EQ(Count(text, "Power"), 3u) << "one line per second";
  exchange("GetPowerSense 0");
  EXPECT_EQ(Count(textOver(3.0), "Power"), 0u);
}

// The scaled third number of each monitor for every reading of register 3,
// against the product in single precision (floatref), the 16-bit wrap of
// 25 x b included.
TEST(PowerScaling, EveryReadingOfEachMonitor) {
  for (uint8_t k = 0; k < kPowerSensorCount; ++k) {
    for (uint32_t b = 0; b <= 0xFFFFu; ++b) {
      ASSERT_EQ(PowerSensScaledValue(k, static_cast<uint16_t>(b)), floatref::PowerScaled(k, static_cast<uint16_t>(b)))
          << "monitor " << int{k} << ", register 3 reading " << b;
    }
  }
  EXPECT_EQ(PowerSensScaledValue(kPowerSensorCount, 400), 0u) << "no fourth monitor";
}

// Before the first "GetPowerSense" the monitors keep their power-on
// configuration: nothing is written at start.
TEST_F(PowerTest, NoConfigurationAtStart) {
  for (uint8_t address : {0x80, 0x82, 0x88}) EXPECT_TRUE(board->powerMonitor(address).writes().empty());
}

// A monitor missing at the second place: the line holds "Power" and the
// first monitor's numbers without a line feed, the bus is set up afresh,
// and the timer stays expired, so the report starts again on every pass of
// the main loop; the line completes on the pass after the monitor is back.
TEST_F(PowerTest, MonitorThatStopsAnsweringMidReport) {
  readings(0x80, 100, 400);
  exchange("GetPowerSense 1");
  runMs(1100);
  board->powerMonitor(0x82).setPresent(false);
  const std::string failing = textOver(2.0);
  const size_t fragments = Count(failing, "Power 10000 50 8421");
  EXPECT_GT(fragments, 50u) << "the fragment repeats on every pass, not once a second";
  EXPECT_LE(Count(failing, "Power"), fragments + 1) << "only fragments (the last one may be under way)";
  EXPECT_EQ(Count(failing, "\n"), 0u) << failing.substr(0, 200);

  // The pass under way when the monitor is back, or the next one, completes the line.
  board->powerMonitor(0x82).setPresent(true);
  runSeconds(0.05);
  const std::string all = terminal().receivedText();
  EXPECT_NE(all.find("Power 10000 50 8421 12000 100 8556 12000 100 5733\n", failing.size() - 20), std::string::npos)
      << "within 50 ms of the monitor's return: " << all.substr(failing.size() - 20);
}

// Vanishing after a few bytes of the transfer (in the middle of a register
// read) or holding the bus: the read fails, no crash, nothing half-stored,
// and the report recovers once the part behaves.
TEST_F(PowerTest, MonitorVanishingInsideATransferOrHoldingTheBus) {
  exchange("GetPowerSense 1");
  runMs(1100);
  struct Case {
    const char* what;
    std::function<void(sim::PowerMonitor&)> fault;
  };
  const Case cases[] = {
      {"vanishes after 3 bytes", [](sim::PowerMonitor& m) { m.vanishAfterBytes(3); }},
      {"vanishes after 5 bytes", [](sim::PowerMonitor& m) { m.vanishAfterBytes(5); }},
      {"holds the bus", [](sim::PowerMonitor& m) { m.setHoldingBus(true); }},
  };
  for (const Case& c : cases) {
    sim::PowerMonitor& m = board->powerMonitor(0x88);
    c.fault(m);
    runSeconds(0.8);
    m.setHoldingBus(false);
    m.setPresent(true);
    const std::string text = textOver(2.5);
    EXPECT_NE(text.find("Power 12000 100 10105 12000 100 8556 12000 100 5733\n"), std::string::npos)
        << c.what << ": " << text;
    EXPECT_EQ(board->restartCount(), 0) << c.what;
  }
}
