// The command interpreter on the board: replies, silent lines, and the
// timers and values the commands set.
#include <gtest/gtest.h>

#include <random>

#include "core/IWDG.h"
#include "core/PWM.h"
#include "core/Tick.h"
#include "monitoring/TempSens.h"
#include "serial/Uart.h"
#include "serial_console.h"

using sim::kMilli;
using sim::kSecond;
using Lines = std::vector<std::string>;

namespace {
const std::string kVersion = "SwVer KV8462 V1.27";
}

TEST_F(SerialBoardTest, RepliesAndSilentLines) {
  struct Case {
    std::string line;
    Lines reply;
  };
  const Case cases[] = {
      {"GetSwVer", {kVersion}},
      {"  GetSwVer   ", {kVersion}},
      {"GetSwVer 1 2 3 4", {kVersion}},
      {"getswver", {}},
      {"GetSwVer\r", {}},
      {"t", {}},
      {"t 1 2", {}},
      {"x", {}},
      {"", {}},
      {"      ", {}},
      {std::string("\0\0\0", 3), {}},
      {"SetTemperature 215", {"Ack"}},
      {"GetDebugMsg", {"DBG: URXInit=0 URXErr=0"}},
      {"GetSwVer a b c d e f g h i j", {kVersion}},  // eleven tokens: still runs
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.line), c.reply) << '"' << c.line << '"';
  EXPECT_EQ(terminal().garbledCharacters(), 0u);
}

TEST_F(SerialBoardTest, SetTemperatureStoresTheValueCutTo16Bits) {
  struct Case {
    const char* argument;
    int16_t stored;
  };
  const Case cases[] = {{"70000", 4464}, {"250", 250}, {"-1", -1}, {"0x8000", -32768}, {"", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(std::string("SetTemperature ") + c.argument), Lines{"Ack"});
    EXPECT_EQ(TemperatureSensor[9], c.stored) << c.argument;
  }
  // The other entries hold the readings of the sensors, all at 25 degrees
  // (the analogue sensors' voltage step gives 24.9).
  const int16_t readings[9] = {250, 249, 249, 250, 250, 249, 249, 250, 250};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(TemperatureSensor[i], readings[i]) << "entry " << i << " untouched";
}

TEST_F(SerialBoardTest, ReportCommandsSetTheirPeriods) {
  struct Case {
    std::string line;
    const volatile int32_t* cycle;
    int32_t period;
  };
  const Case cases[] = {
      {"GetTemperature 0x0A", &TempSendTimerCycTime, 10000},
      {"GetTemperature 0x0A\r", &TempSendTimerCycTime, 160000},  // the carriage return is an extra 0 digit
      {"GetTemperature 10\r", &TempSendTimerCycTime, 10000},
      {"GetTemperature 0", &TempSendTimerCycTime, -1},
      {"GetTemperature", &TempSendTimerCycTime, -1},
      {"GetPowerSense 2", &VoltageReadTimerCycTime, 2000},
      {"GetPowerSense", &VoltageReadTimerCycTime, -1},
      {"GetFanRPM 3", &FanRpmSendTimerCycTime, 3000},
      {"GetFanRPM 4294968", &FanRpmSendTimerCycTime, 704},          // wraps to 704 ms
      {"GetFanRPM 2147484", &FanRpmSendTimerCycTime, -2147483296},  // negative: never expires
      {"GetFanRPM 0", &FanRpmSendTimerCycTime, -1},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(exchange(c.line, 5 * kMilli).empty()) << c.line;
    EXPECT_EQ(*c.cycle, c.period) << c.line;
  }
  // The countdown starts with the period: the first report comes one period later.
  exchange("GetTemperature 5", 5 * kMilli);
  EXPECT_GT(TempSendTimer, 4900);
  EXPECT_LE(TempSendTimer, 5000);
  EXPECT_EQ(TempSendVersion, 0u);
  exchange("GetTemperature2 2", 5 * kMilli);
  EXPECT_EQ(TempSendTimerCycTime, 2000);
  EXPECT_EQ(TempSendVersion, 2u) << "the later command decides the form";
  exchange("GetFanRPM 7", 5 * kMilli);
  EXPECT_GT(FanRprmReadTimer, 6900);
  exchange("GetPowerSense 1", 5 * kMilli);
  EXPECT_GT(VoltageReadTimer, 900);
}

TEST_F(SerialBoardTest, SetRgbLedsSetsTheCurrentAndTheRestoreColour) {
  EXPECT_TRUE(exchange("SetRGBLeds 0xFF8000").empty());
  EXPECT_EQ(BlinkColor, 0xFF8000u);
  EXPECT_EQ(BackupColor, 0xFF8000u);
}

TEST_F(SerialBoardTest, DebugMessageRepeatsWithItsPeriodUntilStopped) {
  ASSERT_EQ(exchange("GetDebugMsg 5"), Lines{"DBG: URXInit=0 URXErr=0"});
  runSeconds(16);
  const auto& lines = terminal().lines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, "DBG: URXInit=0 URXErr=0");
    // The timer is re-armed once the line has been sent (about 7 ms).
    const double gapMs = static_cast<double>(lines[i].time - lines[i - 1].time) / kMilli;
    EXPECT_GE(gapMs, 5000.0) << "line " << i;
    EXPECT_LE(gapMs, 5010.0) << "line " << i;
  }
  for (const char* stop : {"GetDebugMsg 0", "GetDebugMsg", "GetDebugMsg 5 a b c d e f g h i"}) {
    exchange("GetDebugMsg 5");
    terminal().clearReceived();
    EXPECT_EQ(exchange(stop), Lines{"DBG: URXInit=0 URXErr=0"}) << stop;
    EXPECT_EQ(DebugSendTimer, -1) << stop;
    runSeconds(12);
    EXPECT_EQ(terminal().lines().size(), 1u) << stop << ": printed once, not repeated";
  }
}

TEST_F(SerialBoardTest, CommandsAreHandledOncePerLineInArrivalOrder) {
  terminal().type("SetTemperature 1\nGetSwVer\nSetTemperature 2\nGetDebugMsg\n");
  ASSERT_TRUE(serialtest::WaitForLines(*board, 4, kSecond));
  runMs(100);
  const Lines expected = {"Ack", kVersion, "Ack", "DBG: URXInit=0 URXErr=0"};
  Lines got;
  for (const auto& l : terminal().lines()) got.push_back(l.text);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(TemperatureSensor[9], 2);
}

// Binary garbage, NUL bytes, very long lines, receive errors and a flood of
// lines: the ring stays in shape throughout and the console answers after.
TEST_F(SerialBoardTest, BadInputNeverCorruptsTheRingOrStopsTheConsole) {
  std::mt19937 random(20240611u);
  std::string garbage;
  for (int i = 0; i < 4000; ++i) garbage.push_back(static_cast<char>(random() & 0xFFu));
  garbage += std::string(500, 'L') + "\n" + std::string(100, '\0') + "\n";
  for (int i = 0; i < 1000; ++i) garbage += "GetSwVer" + std::string(i % 60, ' ') + "\n";
  const uint64_t base = terminal().charactersQueued();
  for (uint64_t i = 0; i < 200; ++i) {
    terminal().injectReceiveError(base + i * 97u, static_cast<sim::SerialLineError>(i % 3));
  }
  terminal().type(garbage);
  std::string breach;
  uint64_t checks = 0;
  board->runUntil(
      [&] {
        if (++checks % 64u == 0u && breach.empty()) breach = serialtest::RingBreach();
        return !terminal().typing();
      },
      30 * kSecond);
  EXPECT_EQ(breach, "");
  runMs(200);
  EXPECT_EQ(serialtest::RingBreach(), "");
  EXPECT_EQ(SerialHost.UsedBuffer, 0u);
  // Every reply is the whole version line: no line was spliced into another.
  for (const auto& l : terminal().lines()) ASSERT_EQ(l.text, kVersion);
  EXPECT_GT(terminal().lines().size(), 500u);
  terminal().clearReceived();
  EXPECT_EQ(exchange("GetSwVer"), Lines{kVersion});
  EXPECT_TRUE(board->chip().violations().empty()) << board->chip().violations().front();
}
