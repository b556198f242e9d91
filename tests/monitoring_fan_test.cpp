// The fan controller and the thermal policy: the over-temperature episode
// with its colours, fan duty and log entries, the stored total, the tacho
// limits with the single fault entry, the duty command in every number form
// and a controller that never becomes ready.
#include <gtest/gtest.h>

#include "core/PWM.h"
#include "core/Tick.h"
#include "devices/fan_controller.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/TempSens.h"
#include "serial_console.h"
#include "store_scenario.h"

using sim::kMilli;
using sim::kSecond;
using Lines = std::vector<std::string>;

namespace {

constexpr double kMinute = 60.0;

// (code, value) of the log entries after the start entry, oldest first.
std::vector<std::pair<int, int>> EventsAfterStart(sim::Board& board) {
  std::vector<std::pair<int, int>> out;
  for (const auto& e : storetest::EntriesOldestFirst(board.eeprom().contents())) {
    if (e.code != 1) out.emplace_back(e.code, e.value);
  }
  return out;
}

class ThermalTest : public SerialBoardTest {
 protected:
  void fanAt(int celsius, double seconds) {
    board->fanController().setTemperature(celsius);
    runSeconds(seconds);
  }
  uint8_t duty() { return board->fanController().duty(); }
};

}  // namespace

TEST_F(ThermalTest, OverTemperatureEpisodeFromRedThroughYellowToItsEnd) {
  EXPECT_EQ(exchange("SetFanSpeed 100"), Lines{"Ack"});
  EXPECT_EQ(duty(), 100u);

  fanAt(71, 1.1);  // 710 above red (700)
  EXPECT_EQ(TemperatureState, kTemperatureOver);
  EXPECT_EQ(BlinkColor, kColorRed);
  EXPECT_EQ(duty(), 0xFFu);
  EXPECT_EQ(EventsAfterStart(*board), (std::vector<std::pair<int, int>>{{7, 1}}));
  for (const char* line : {"SetFanSpeed 150", "SetFanSpeed 19", "SetFanSpeed 255"}) {
    EXPECT_EQ(exchange(line), Lines{"NoAck"}) << line;
    EXPECT_EQ(duty(), 0xFFu) << line;
  }
  EXPECT_EQ(FanSpeed, 100u) << "refused duties are not kept";

  fanAt(68, 1.1);  // between yellow (650) and red: state held, colour yellow
  EXPECT_EQ(TemperatureState, kTemperatureOver);
  EXPECT_EQ(BlinkColor, kColorYellow);
  EXPECT_EQ(duty(), 0xFFu);

  fanAt(60, 1.1);  // normal: the last accepted duty comes back
  EXPECT_EQ(TemperatureState, kTemperatureNormal);
  EXPECT_EQ(BlinkColor, BackupColor);
  EXPECT_EQ(duty(), 100u);
  EXPECT_EQ(EventsAfterStart(*board).size(), 1u);
  runSeconds(4 * kMinute);
  EXPECT_EQ(EventsAfterStart(*board).size(), 1u) << "the episode ends only after five normal minutes";
  runSeconds(1.2 * kMinute);
  EXPECT_EQ(EventsAfterStart(*board), (std::vector<std::pair<int, int>>{{7, 1}, {7, 0}}));
  EXPECT_EQ(exchange("GetOverTempTime"), Lines{"OverTempTime 0"}) << "under five minutes credit nothing";
}

TEST_F(ThermalTest, RedWithinFiveNormalMinutesContinuesTheEpisodeAndItsMinutes) {
  fanAt(71, 3 * kMinute + 1);
  fanAt(60, 2 * kMinute);
  fanAt(71, 3 * kMinute);  // 3 + 2 minutes over: five are credited
  EXPECT_EQ(exchange("GetOverTempTime"), Lines{"OverTempTime 5"});
  fanAt(60, 5.2 * kMinute);
  EXPECT_EQ(EventsAfterStart(*board), (std::vector<std::pair<int, int>>{{7, 1}, {7, 0}}))
      << "one episode: no second start entry";

  terminal().clearReceived();
  board->powerCycle();
  ASSERT_TRUE(serialtest::WaitForBanner(*board));
  runMs(20);
  EXPECT_EQ(exchange("GetOverTempTime"), Lines{"OverTempTime 5"}) << "the total survives the power cycle";
}

// Equal to a threshold is not above it, in every slot; one tenth more is.
TEST_F(ThermalTest, EqualToRedDoesNotTrigger) {
  fanAt(70, 1.1);
  EXPECT_EQ(TemperatureState, kTemperatureNormal);
  EXPECT_EQ(BlinkColor, kColorYellow) << "700 is above yellow (650)";
  for (int slot = 0; slot < kTemperatureSensorCount; ++slot) {
    EXPECT_EQ(TEMP_YELLOW[slot] < TEMP_RED[slot], true);
  }
  board->fanController().setTemperature(25);
  EXPECT_EQ(exchange("SetTemperature 1000"), Lines{"Ack"});  // slot 9: red is 1000
  runSeconds(1.1);
  EXPECT_EQ(TemperatureState, kTemperatureNormal);
  EXPECT_EQ(BlinkColor, kColorYellow) << "1000 is above the host value's yellow (950)";
  EXPECT_EQ(exchange("SetTemperature 1001"), Lines{"Ack"});
  runSeconds(1.1);
  EXPECT_EQ(TemperatureState, kTemperatureOver);
  EXPECT_EQ(BlinkColor, kColorRed);
}

// The host's test temperature in slot 9 lasts until a report is started:
// "GetTemperature 1" sets the monitors up again and clears every slot, the
// host's too, so a value above red no longer holds the board in
// over-temperature; the episode ends after its 5 minutes at or below yellow.
TEST_F(ThermalTest, StartingATemperatureReportClearsTheHostsTestValue) {
  fanAt(25, 1.1);
  EXPECT_EQ(exchange("SetTemperature 1500"), Lines{"Ack"});
  runSeconds(1.1);
  ASSERT_EQ(TemperatureState, kTemperatureOver);
  terminal().clearReceived();
  exchange("GetTemperature 1");
  EXPECT_EQ(TemperatureSensor[9], kNoTemperature);
  runSeconds(5 * 60 + 5);
  EXPECT_EQ(TemperatureSensor[9], kNoTemperature);
  EXPECT_EQ(TemperatureState, kTemperatureNormal);
  EXPECT_EQ(EventsAfterStart(*board), (std::vector<std::pair<int, int>>{{7, 1}, {7, 0}}));
}

// Tacho counts at the fault limit and without a signal: one fault entry
// until the next host CPU reset, and the report form.
TEST(FanTacho, CountsAtTheLimitAndWithoutSignal) {
  struct Case {
    uint16_t count;
    int32_t rpm;
    std::vector<std::pair<int, int>> events;
    const char* report;
  };
  const Case cases[] = {
      {6750, 800, {}, "FanRPM 800"},
      {6751, 799, {{8, 79}}, "FanRPM 799"},
      {0xFFFF, -1, {{8, 0}}, "FanRPM X"},
      {0, 0, {{8, 0}}, "FanRPM 0"},  // a count of 0 gives 0 RPM
  };
  for (const Case& c : cases) {
    boardtest::CheckedBoard board;
    ASSERT_TRUE(serialtest::WaitForBanner(board));
    board.fanController().setRegisters(0x46, {static_cast<uint8_t>(c.count), static_cast<uint8_t>(c.count >> 8)});
    serialtest::Exchange(board, "GetFanRPM 1");
    board.runFor(3 * kSecond);
    EXPECT_EQ(FanTachoValue, c.rpm) << c.count;
    EXPECT_EQ(EventsAfterStart(board), c.events) << c.count;
    EXPECT_EQ(board.terminal().lines().back().text, c.report) << c.count;
    EXPECT_EQ(FanRpmFaultEnable, c.events.empty() ? 1u : 0u) << c.count;
  }
}

// A tacho read that fails counts as 0 RPM, whichever of its two register
// reads fails: the controller vanishing at each byte of the low byte's read
// (0x46: address, pointer, address again, data) and at the high byte's
// (0x47) address and pointer. A count made of the low byte alone would be a
// speed the fan never turned (5 400 000 / 0x1A: some 207 000 RPM). A part
// that vanishes at a data byte is not seen by the master: the pull-up reads
// 0xFF and the read succeeds.
TEST_F(ThermalTest, ATachoReadThatFailsAtAnyByteCountsAsZeroRpm) {
  constexpr uint16_t kCount = 0x101A;  // 1314 RPM
  struct Case {
    int vanishAt;  // bytes of the read before the part vanishes
    int32_t rpm;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {2, 0},
      {3, 0},  // the low byte's read (at 3 it reads 0xFF, then the high byte's fails)
      {4, 0},
      {5, 0},
      {6, 0},                 // the high byte's address and pointer
      {7, 5400000 / 0xFF1A},  // its data byte: 0xFF
      {8, 5400000 / kCount},  // after both reads
  };
  sim::FanController& fan = board->fanController();
  fan.setRegisters(0x46, {static_cast<uint8_t>(kCount), static_cast<uint8_t>(kCount >> 8)});
  for (const Case& c : cases) {
    fan.setPresent(true);
    fan.vanishAfterBytes(c.vanishAt);
    board->callOnChip([] { GetFanCtrlTacho(); });
    EXPECT_EQ(FanTachoValue, c.rpm) << "vanished after " << c.vanishAt << " bytes";
  }
  fan.setPresent(true);
}

TEST_F(ThermalTest, AStalledFanIsLoggedOnceAndReportedWithX) {
  board->fanController().setStalled(true);
  exchange("GetFanRPM 1");
  runSeconds(5);
  EXPECT_EQ(EventsAfterStart(*board), (std::vector<std::pair<int, int>>{{8, 0}}));
  EXPECT_EQ(terminal().lines().back().text, "FanRPM X");
  board->fanController().setStalled(false);
  runSeconds(5);
  EXPECT_EQ(EventsAfterStart(*board).size(), 1u);
  EXPECT_GT(FanTachoValue, 800);
}

// The fan's speed follows the duty with its lag; the report shows it.
TEST_F(ThermalTest, SpeedFollowsTheDuty) {
  board->fanController().setFullSpeed(6000);
  board->fanController().setLag(500 * kMilli);
  runSeconds(5);
  EXPECT_NEAR(FanTachoValue, 6000, 10);
  EXPECT_EQ(exchange("SetFanSpeed 0x80"), Lines{"Ack"});
  runSeconds(1.1);
  EXPECT_GT(FanTachoValue, 3020) << "still slowing down";
  runSeconds(5);
  EXPECT_NEAR(FanTachoValue, 6000 * 128 / 255, 5);
  EXPECT_EQ(EventsAfterStart(*board).size(), 0u);
}

// "SetFanSpeed" with the number forms of the command line.
TEST_F(ThermalTest, SetFanSpeedInEveryNumberForm) {
  struct Case {
    const char* argument;
    const char* reply;
    uint8_t duty;  // the controller's duty after the command
  };
  const Case cases[] = {
      {"20", "Ack", 20},
      {"19", "NoAck", 20},
      {"0x14", "Ack", 20},
      {"x1F", "Ack", 31},
      {"7x1F", "Ack", 31},
      {"0X1F", "NoAck", 31},
      {"255", "Ack", 255},
      {"256", "NoAck", 255},
      {"0x100", "NoAck", 255},
      {"-1", "NoAck", 255},
      {"4294967316", "NoAck", 255},  // beyond 32 bits:
                                     // 4294967295
      {"12abc", "NoAck", 255},
      {"0xG1", "NoAck", 255},
      {"0x1G", "NoAck", 255},
      {"", "NoAck", 255},
      {"200 7", "Ack", 200},
      {"0x123456789", "NoAck", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(std::string("SetFanSpeed ") + c.argument), Lines{c.reply}) << c.argument;
    EXPECT_EQ(duty(), c.duty) << c.argument;
  }
  EXPECT_EQ(FanSpeed, 200u);
}

// A controller that never clears its not-ready bit: about 100 polls, then
// the set-up goes on regardless and the board runs normally.
TEST(FanStart, ControllerThatNeverBecomesReady) {
  sim::Nanos cleanStart = 0;
  {
    boardtest::CheckedBoard clean;
    ASSERT_TRUE(boardtest::WaitUntilStarted(clean));
    cleanStart = clean.now();
  }
  boardtest::CheckedBoard board;
  board.fanController().setStartupTime(sim::kNever);
  ASSERT_TRUE(boardtest::WaitUntilStarted(board));
  const sim::Nanos extra = board.now() - cleanStart;
  EXPECT_GE(extra, 100 * kMilli);
  EXPECT_LE(extra, 200 * kMilli) << "100 polls of a read and 1 ms each";
  const auto& writes = board.fanController().writes();
  ASSERT_EQ(writes.size(), 6u);
  const std::pair<int, int> expected[6] = {{0x4A, 0x20}, {0x03, 0x06}, {0x19, 0x7F},
                                           {0x45, 0x10}, {0x4D, 0x08}, {0x4C, 0xFF}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(writes[i].reg, expected[i].first) << i;
    EXPECT_EQ(writes[i].value, expected[i].second) << i;
  }
  board.runFor(3 * kSecond);
  EXPECT_EQ(board.restartCount(), 0);
  EXPECT_EQ(TemperatureSensor[kFanCtrlTemperatureIndex], 250);
}
