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
  // Runs until PC7 falls; returns the time. The condition is asked at every
  // time step (minutes of board time): the port is looked up once.
  sim::Nanos runUntilHostHeld(sim::Nanos timeout) {
    const sim::GpioPort& portC = board->port('C');
    EXPECT_TRUE(board->runUntil([&portC] { return !portC.level(7); }, timeout));
    return board->now();
  }
};

struct ModeRow {
  uint8_t mode;
  uint8_t write;
  uint8_t mode2;   // mode afterwards
  uint8_t store2;  // store byte 2 afterwards
  bool countdown;  // countdown restarted from the time-out
  uint8_t bootState;
};

class ModeTableTest : public WatchdogTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(ModeTableTest, ProgressWriteMovesTheModeAsTheTableSays) {
  const ModeRow r = GetParam();
  ASSERT_EQ(host().setTimeOut(30), 0);  // store 1/30
  ASSERT_TRUE(board->runUntil([this] { return storedTimeOut() == 30; }, sim::kSecond));
  runMs(50);
  EXPECT_EQ(MainWatchDogKernelTimer, -1) << "the time-out applied starts no stopped countdown";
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
                      ExpiryCase{"hung after a complete boot, 200 minutes up", true, 0x85, 200, 0x61, 6, 127},
                      ExpiryCase{"hung after a complete boot, 127 minutes up", true, 0x85, 127, 0x61, 6, 127},
                      ExpiryCase{"hung after a complete boot, 128 minutes up", true, 0x85, 128, 0x61, 6, 127}));

// The two settings bytes as the next start finds them. Pairs the store
// layout forbids (a time-out of 20 to 255 s, or 0 with the watchdog off)
// are loaded as the watchdog off and left in the store as they are; the
// host's boot then runs without a reset.
struct StoredPairCase {
  const char* what;
  uint8_t mode, timeOut;
  uint8_t loadedMode;  // MainWatchDogActive after the start
  uint8_t timeOutReg;  // RegKernelTimeOut after the start
  bool allowance;      // the 240 s boot allowance running
};

class StoredPairTest : public WatchdogTest, public ::testing::WithParamInterface<StoredPairCase> {};

TEST_P(StoredPairTest, AForbiddenPairStartsWithTheWatchdogOff) {
  const StoredPairCase c = GetParam();
  board->eeprom().setByte(EeWatchdogMode, c.mode);
  board->eeprom().setByte(EeKernelTimeOut, c.timeOut);
  board->powerCycle();
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(MainWatchDogActive, c.loadedMode) << c.what;
  EXPECT_EQ(host().reg(RegKernelTimeOut), c.timeOutReg) << c.what;
  if (c.allowance) {
    EXPECT_GT(host().kernelTimer(), 230000) << c.what;
  } else {
    EXPECT_EQ(host().kernelTimer(), -1) << c.what;
  }
  host().markResets();
  host().reportProgress(0x01);
  host().completeBoot(0x81);
  for (int kick = 0; kick < 5; ++kick) host().reportProgress(0x82);
  runSeconds(1);
  for (const auto& r : board->hostReset().resets())
    EXPECT_NE(r.cause, sim::HostResetLines::Cause::Supervisor) << c.what << ": the supervisor reset the host";
  // The store as it was, but for the boot completion's mode 3 after an armed start.
  EXPECT_EQ(storedMode(), c.mode == 1 && c.loadedMode == 1 ? 3 : c.mode) << c.what;
  EXPECT_EQ(storedTimeOut(), c.timeOut) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, StoredPairTest,
    ::testing::Values(StoredPairCase{"switched on, cut before the time-out's write", 1, 0, 0, 0, false},
                      StoredPairCase{"switched off time-out first, cut before the mode's", 3, 0, 0, 0, false},
                      StoredPairCase{"mode 2 without a time-out", 2, 0, 0, 0, false},
                      StoredPairCase{"below the smallest time-out", 1, 5, 0, 0, false},
                      StoredPairCase{"running, below the smallest time-out", 3, 19, 0, 0, false},
                      StoredPairCase{"off with the old time-out: allowed", 0, 120, 0, 120, false},
                      StoredPairCase{"a mode that acts as off, no time-out", 7, 0, 7, 0, false},
                      StoredPairCase{"armed, 20 s", 1, 20, 1, 20, false},
                      StoredPairCase{"running, 255 s", 3, 255, 3, 255, true}));

// Power cut at every millisecond of a settings write (mode, then time-out,
// 21 ms apart): switching the watchdog on from off, and off from running.
// Whatever pair the cut leaves, the next start never resets the host for it
// while it boots and kicks as usual.
TEST_F(WatchdogTest, APowerCutInsideASettingsWriteNeverMakesTheNextStartResetTheHost) {
  struct Sweep {
    const char* what;
    uint8_t mode, timeOut;  // the store before
    uint8_t written;        // RegKernelTimeOut the host writes
  };
  const Sweep sweeps[] = {{"off to 45 s", 0, 0, 45}, {"running at 200 s to off", 3, 200, 0}};
  for (const Sweep& w : sweeps) {
    bool tornSeen = false;
    for (int cutMs = 0; cutMs <= 45; ++cutMs) {
      board->eeprom().setByte(EeWatchdogMode, w.mode);
      board->eeprom().setByte(EeKernelTimeOut, w.timeOut);
      board->callOnChip([] { SetNewMainTimeOutTime(0); });  // the settings as a start loads them
      host().window().unlock();
      ASSERT_EQ(board->host().write(kWindowAddress7, {RegKernelTimeOut, w.written}).status, 0);
      ASSERT_TRUE(board->runUntil([] { return (EETriggerData & TrigKernelTimeOut) == 0; }, sim::kSecond));
      runMs(cutMs);
      board->powerCycle();
      const uint8_t mode = storedMode(), timeOut = storedTimeOut();
      tornSeen |= mode != w.mode && timeOut == w.timeOut;
      ASSERT_TRUE(storetest::RunUntilStarted(*board)) << w.what << ", " << cutMs << " ms";
      ASSERT_TRUE(host().waitRunning()) << w.what << ", " << cutMs << " ms";
      const size_t before = host().resetsSeen();
      host().reportProgress(0x01);
      host().completeBoot(0x81);
      host().reportProgress(0x82);
      runMs(300);
      const auto& resets = board->hostReset().resets();
      for (size_t i = before; i < resets.size(); ++i)
        EXPECT_NE(resets[i].cause, sim::HostResetLines::Cause::Supervisor)
            << w.what << ": cut " << cutMs << " ms into the write left mode " << int{mode} << ", time-out "
            << int{timeOut};
    }
    EXPECT_TRUE(tornSeen) << w.what << ": no cut fell between the two writes";
  }
}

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
