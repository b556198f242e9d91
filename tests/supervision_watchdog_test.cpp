// The kernel watchdog as the host meets it: every row of the mode table with
// the store after it, the expiry at the configured time with its cause, log
// entry, reset sequence and new allowance, the allowance after a restart of
// the supervisor, and the time-out register's limits.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/Tick.h"
#include "host_scenario.h"
#include "hostif/I2C.h"
#include "store/EELogLayout.h"
#include "supervision/HostReset.h"
#include "supervision/KernelWatchdog.h"

namespace {

class WatchdogTest : public HostBoardTest {
 protected:
  uint8_t storedMode() { return board->eeprom().byteAt(EeWatchdogMode); }
  uint8_t storedTimeOut() { return board->eeprom().byteAt(EeKernelTimeOut); }
  // Time-out s, then kernel start and boot completion: mode 3, counting.
  void runningWith(uint8_t seconds) {
    ASSERT_EQ(host().setTimeOut(seconds), 0);
    host().reportProgress(0x01);
    host().completeBoot(0x81);
    ASSERT_TRUE(board->runUntil([] { return MainWatchDogActive == 3; }, sim::kSecond));
  }
  // Runs until PC7 falls; returns the time.
  sim::Nanos runUntilHostHeld(sim::Nanos timeout) {
    EXPECT_TRUE(board->runUntil([this] { return !board->pin("PC7"); }, timeout));
    return board->now();
  }
};

struct ModeRow {
  uint8_t mode;
  uint8_t write;
  uint8_t mode2;       // mode afterwards
  uint8_t store2;      // store byte 2 afterwards
  bool countdown;      // countdown restarted from the time-out
  uint8_t bootState;
};

class ModeTableTest : public WatchdogTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(ModeTableTest, ProgressWriteMovesTheModeAsTheTableSays) {
  const ModeRow r = GetParam();
  ASSERT_EQ(host().setTimeOut(30), 0);  // store 1/30
  ASSERT_TRUE(board->runUntil([this] { return storedTimeOut() == 30; }, sim::kSecond));
  runMs(50);
  // The mode as if reached earlier; the store as the mode would have left it.
  board->eeprom().setByte(EeWatchdogMode, r.mode == 2 ? 1 : r.mode);
  MainWatchDogActive = r.mode;
  MainWatchDogKernelTimer = r.mode == 3 ? 5000 : -1;
  MainBootState = 4;
  const uint8_t storeBefore = storedMode();
  host().reportProgress(r.write);
  runMs(60);  // a store write and its 20 ms pause
  EXPECT_EQ(MainWatchDogActive, r.mode2);
  EXPECT_EQ(storedMode(), r.store2 == 0xFF ? storeBefore : r.store2);
  EXPECT_EQ(storedTimeOut(), 30);
  EXPECT_EQ(MainBootState, r.bootState);
  if (r.countdown) {
    EXPECT_GT(MainWatchDogKernelTimer, 29800);  // restarted at the write, 30 000 ms
    EXPECT_LE(MainWatchDogKernelTimer, 30000);
  } else if (r.mode == 3) {
    EXPECT_LT(MainWatchDogKernelTimer, 5000);  // left as it ran
  } else {
    EXPECT_EQ(MainWatchDogKernelTimer, -1);
  }
}

// store2 0xFF: unchanged.
INSTANTIATE_TEST_SUITE_P(Rows, ModeTableTest,
                         ::testing::Values(ModeRow{0, 0x05, 0, 0xFF, false, 4}, ModeRow{0, 0x85, 0, 0xFF, false, 5},
                                           ModeRow{1, 0x05, 2, 0xFF, false, 4}, ModeRow{1, 0x85, 1, 0xFF, false, 5},
                                           ModeRow{2, 0x05, 2, 0xFF, false, 4}, ModeRow{2, 0x85, 3, 3, true, 5},
                                           ModeRow{3, 0x05, 3, 0xFF, true, 4}, ModeRow{3, 0x85, 3, 0xFF, true, 5}));

TEST_F(WatchdogTest, TimeOutRegisterLimits) {
  ASSERT_EQ(host().setTimeOut(5), 0);
  runMs(80);
  EXPECT_EQ(storedMode(), 1);
  EXPECT_EQ(storedTimeOut(), 20);
  EXPECT_EQ(MainWatchDogKernelTimeOut, 20000);
  EXPECT_EQ(host().reg(RegKernelTimeOut), 5);  // the register keeps what the host wrote
  ASSERT_EQ(host().setTimeOut(0), 0);
  runMs(80);
  EXPECT_EQ(storedMode(), 0);
  EXPECT_EQ(storedTimeOut(), 0);
  EXPECT_EQ(host().watchdogMode(), 0);
  EXPECT_EQ(host().kernelTimer(), -1);
  host().reportProgress(0x01);
  host().reportProgress(0x81);
  runMs(50);
  EXPECT_EQ(MainWatchDogActive, 0);
  EXPECT_EQ(MainBootState, 5);
  EXPECT_EQ(host().kernelTimer(), -1);
}

struct ExpiryCase {
  const char* what;
  bool bootCompleted;
  uint8_t lastProgress;
  uint8_t uptimeMinutes;
  uint8_t cause;
  int code;
  int value;
};

class ExpiryTest : public WatchdogTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(ExpiryTest, ExpiryResetsTheHostAtTheConfiguredTimeAndGivesTheAllowance) {
  const ExpiryCase c = GetParam();
  runningWith(20);
  if (!c.bootCompleted) {
    // A restart of the supervisor: mode 3 from the store, the host booting.
    board->powerCycle();
    ASSERT_TRUE(storetest::RunUntilStarted(*board));
    ASSERT_TRUE(host().waitRunning());
    ASSERT_EQ(MainBootState, 4);
  }
  host().window().write(RegBootProgress, {c.lastProgress});  // the last kick
  ASSERT_TRUE(board->runUntil([] { return MainWatchDogKernelTimer == 20000; }, sim::kSecond));
  const sim::Nanos kicked = board->now();
  SystemUpTimer = c.uptimeMinutes;
  board->recordPin("PC7");
  board->recordPin("PA15");
  // Counted by the tick from the kick: 20 000 ms, acted upon (the countdown
  // stopped) in the same millisecond; the host is held once the entry is logged.
  ASSERT_TRUE(board->runUntil([] { return MainWatchDogKernelTimer == -1; }, 25 * sim::kSecond));
  const sim::Nanos acted = board->now();
  EXPECT_GE(acted - kicked, 19999 * sim::kMilli) << c.what;  // the kick came inside a tick
  EXPECT_LT(acted - kicked, 20001 * sim::kMilli) << c.what;
  const sim::Nanos held = runUntilHostHeld(sim::kSecond);
  EXPECT_LT(held - acted, 100 * sim::kMilli) << c.what;
  ASSERT_TRUE(host().waitRunning()) << c.what;
  runMs(5);
  EXPECT_EQ(host().reg(RegResetCause), c.cause) << c.what;
  const auto log = host().log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().code, c.code) << c.what;
  EXPECT_EQ(log.back().value, c.value) << c.what;
  EXPECT_EQ(host().reg(RegBootProgress), 0) << c.what;
  EXPECT_EQ(MainWatchDogActive, 3) << c.what;
  EXPECT_EQ(MainBootState, 4) << c.what;
  const int32_t left = host().kernelTimer();
  EXPECT_LE(left, 240000) << c.what;
  EXPECT_GT(left, 239000) << c.what;
  // The pins: PC7 low, the capture inside, PC7 high, the host out of reset.
  bool csInside = false;
  sim::Nanos release = 0;
  for (const auto& [t, level] : board->pinHistory("PC7"))
    if (level && release == 0 && t > held) release = t;
  for (const auto& [t, level] : board->pinHistory("PA15")) csInside |= !level && t > held && t < release;
  EXPECT_TRUE(csInside) << c.what;
  EXPECT_EQ(host().lastReset().cause, sim::HostResetLines::Cause::Supervisor);
  RecordProperty("expiry_to_host_running_us", static_cast<int>((host().lastReset().running - acted) / 1000));
  std::printf("expiry to host running: %.3f ms (PC7 low at %.3f ms)\n",
              static_cast<double>(host().lastReset().running - acted) / 1e6, static_cast<double>(held - acted) / 1e6);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ExpiryTest,
    ::testing::Values(ExpiryCase{"hung while booting", false, 0x05, 0, 0x60, 4, 5},
                      ExpiryCase{"hung after a complete boot, 200 minutes up", true, 0x85, 200, 0x61, 6, 127}));

TEST_F(WatchdogTest, AfterARestartInMode3TheHostHas240SecondsWithoutDoingAnything) {
  runningWith(30);
  board->powerCycle();
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  const sim::Nanos started = board->now();
  const int32_t left = host().kernelTimer();
  EXPECT_LE(left, 240000);
  EXPECT_GT(left, 238000);
  const sim::Nanos held = runUntilHostHeld(245 * sim::kSecond);
  const double s = static_cast<double>(held - started) / 1e9;
  EXPECT_GT(s, 238.0);
  EXPECT_LT(s, 240.1);
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(host().reg(RegResetCause), 0x60);
  EXPECT_EQ(host().log().back().code, 4);
  EXPECT_EQ(host().log().back().value, 0);
}

}  // namespace
