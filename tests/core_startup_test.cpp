// Start-up, timebase and watchdog of an idle board.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "core/IWDG.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "hal.h"
#include "mcu/core_peripherals.h"
#include "mcu/firmware_link.h"
#include "mcu/flash_interface.h"
#include "mcu/iwdg.h"
#include "mcu/rcc.h"
#include "store/EELogLayout.h"
#include "store/RestartReason.h"

using sim::kMilli;
using sim::kSecond;

TEST_F(BoardTest, IdleBoardRunsTenMinutesWithWatchdogRefreshedEverySecond) {
  board->recordPin("PB9");
  runSeconds(600);
  EXPECT_EQ(board->restartCount(), 0);
  EXPECT_TRUE(board->chip().violations().empty()) << board->chip().violations().front();

  const auto& refreshes = board->chip().iwdg().refreshTimes();
  // The first reload comes with the watchdog's start in InitAll; from the
  // first main-loop pass on, the loop refreshes once per 1000 ms. A refresh
  // that falls due during the pass that reads the sensors (about 4 ms of bus
  // transfers once a second) waits for that pass to end, and the two timers
  // then run in step: at most 10 ms late, never early.
  ASSERT_GE(refreshes.size(), 594u);
  for (size_t i = 2; i < refreshes.size(); ++i) {
    const sim::Nanos gap = refreshes[i] - refreshes[i - 1];
    EXPECT_GE(gap, 999 * kMilli) << "refresh " << i;
    EXPECT_LE(gap, 1010 * kMilli) << "refresh " << i;
  }

  // LD14 (active low): dark from power-on (the idle pin rests high through
  // the LED's diode) and through its set-up, which writes the latch high
  // before the pin becomes an output, so the LED never flashes; then a
  // change once per second, the first (lit) one second after the tick started.
  const auto& ld14 = board->pinHistory("PB9");
  ASSERT_GE(ld14.size(), 600u);  // the first sample and 599 changes in 600 s
  EXPECT_TRUE(ld14[0].second) << "LD14 is dark at power-on";
  EXPECT_FALSE(ld14[1].second) << "the first change lights LD14 (pin low)";
  EXPECT_GT(ld14[1].first, 900 * kMilli) << "no flash while InitLeds sets the pin up";
  const sim::Nanos tickStart = ld14[1].first - kSecond;
  EXPECT_LT(tickStart, 5 * kMilli) << "the tick starts in the first milliseconds";
  // Exactly on the one-second grid of the tick, give or take the interrupt's
  // entry latency when the tick comes during a register access of the main
  // loop (a polled sensor transfer): a few core cycles, never accumulating.
  for (size_t i = 2; i < ld14.size(); ++i) {
    const sim::Nanos due = ld14[1].first + (i - 1) * kSecond;
    const int64_t late = static_cast<int64_t>(ld14[i].first) - static_cast<int64_t>(due);
    EXPECT_GE(late, -100) << "LD14 change " << i;
    EXPECT_LE(late, 100) << "LD14 change " << i;
    EXPECT_NE(ld14[i].second, ld14[i - 1].second);
  }
  EXPECT_EQ(uwTick, static_cast<uint32_t>((board->now() - tickStart) / kMilli));
}

TEST_F(BoardTest, RunsOnThePllAfterStartWithOneWaitState) {
  runSeconds(3);  // past the whole start-up, store formatting included
  EXPECT_EQ(board->chip().rcc().sysclkHz(), 48000000u);
  EXPECT_EQ(board->chip().flash().latency(), 1u);
  EXPECT_EQ(board->chip().core().sysTickReload(), 47999u);
  EXPECT_EQ(SysClkErrHdlCnt, 0u);
  EXPECT_EQ(SysTickErrHdlCnt, 0u);
  EXPECT_EQ(IWDGResetDetected, 0u);
  EXPECT_EQ(InitAllPrevDone, 1u);
}

TEST_F(BoardTest, UptimeCountsMinutesAndStopsAt255) {
  runSeconds(120.5);
  EXPECT_EQ(SystemUpTimer, 2u);
  SystemUpTimer = 254;  // skip four hours of idling
  runSeconds(60);
  EXPECT_EQ(SystemUpTimer, 255u);
  runSeconds(180);
  EXPECT_EQ(SystemUpTimer, 255u);
}

TEST_F(BoardTest, HostResetLineNeverDrivenLowDuringStartUp) {
  board->powerCycle();  // record from the very first instruction of a fresh start
  board->recordPin("PC7");
  board->powerCycle();
  runMs(100);
  for (const auto& change : board->pinHistory("PC7")) EXPECT_TRUE(change.second) << "PC7 low at " << change.first;
  EXPECT_NE(board->port('C').chipDrive(7), sim::Drive::Low);
  EXPECT_EQ((board->port('C').moder() >> 14) & 3u, 1u) << "PC7 is an output";
}

// Software timers: the tick counts positive values down to 0 and leaves 0
// and negative values alone.
TEST_F(BoardTest, SoftwareTimersFollowTheCountdownConvention) {
  runMs(10);
  struct Case {
    int32_t start;
    int32_t afterFiveTicks;
  };
  const Case cases[] = {{1, 0}, {3, 0}, {5, 0}, {6, 1}, {0, 0}, {-1, -1}, {-7, -7}};
  for (const Case& c : cases) {
    SecureKeyTimer = c.start;
    const uint32_t t0 = uwTick;
    board->runUntil([&] { return uwTick == t0 + 5; }, 10 * kMilli);
    EXPECT_EQ(SecureKeyTimer, c.afterFiveTicks) << "start " << c.start;
  }
}

TEST(RestartEvaluation, StoredReasonAndWatchdogFlagGiveTheStartEntry) {
  struct Case {
    uint8_t watchdog;
    uint8_t stored;
    bool logged;
    uint8_t code;
    uint8_t value;
  };
  const Case cases[] = {
      {1, kRestartHostWatchdogTest, false, 0, 0},
      {1, kRestartNone, true, kLogSupervisor, kSupervisorWatchdogReset},
      {1, kRestartSerialSetup, true, kLogSupervisor, kSupervisorWatchdogReset},
      {1, kRestartServiceReset, true, kLogSupervisor, kSupervisorWatchdogReset},
      {0, kRestartServiceReset, true, kLogStart, kStartServiceReset},
      {0, kRestartHostPowerCycle, true, kLogStart, kStartHostPowerCycle},
      {0, kRestartBootloader, false, 0, 0},
      {0, kRestartHostReset, false, 0, 0},
      {0, kRestartNone, true, kLogStart, kStartPowerOn},
      {0, kRestartClockSetup, true, kLogStart, kStartPowerOn},
      {0, kRestartSerialReceiver, true, kLogStart, kStartPowerOn},
      {0, kRestartHostWatchdogTest, true, kLogStart, kStartPowerOn},
      {0, 255, true, kLogStart, kStartPowerOn},  // a byte no restart writes
  };
  for (const Case& c : cases) {
    uint8_t code = 0, value = 0;
    EXPECT_EQ(RestartLogEntry(c.watchdog, c.stored, &code, &value), c.logged)
        << "watchdog " << int(c.watchdog) << " byte " << int(c.stored);
    if (c.logged) {
      EXPECT_EQ(code, c.code) << "byte " << int(c.stored);
      EXPECT_EQ(value, c.value) << "byte " << int(c.stored);
    }
  }
}

TEST_F(BoardTest, GlobalsReturnToTheirLoadValuesAtEveryReset) {
  EXPECT_TRUE(sim::FirmwareLink::coversAddress(&UartRxReInitCnt));
  EXPECT_TRUE(sim::FirmwareLink::coversAddress(const_cast<int32_t*>(&RgbTimeOutTimer)));
  runMs(20);
  UartRxReInitCnt = 77;
  SystemUpTimer = 9;
  board->powerCycle();
  runMs(5);
  EXPECT_EQ(UartRxReInitCnt, 0u);
  EXPECT_EQ(SystemUpTimer, 0u);
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::PowerOn);
}

// A range left out of the restore (the fuzzers' coverage counters) keeps
// what it holds through a reset; the globals around it return as before.
TEST_F(BoardTest, ARangeKeptOutOfTheRestoreOutlivesAReset) {
  runMs(20);
  sim::FirmwareLink::keepAtRestore(&UartRxReInitCnt, sizeof UartRxReInitCnt);
  UartRxReInitCnt = 77;
  SystemUpTimer = 9;
  board->powerCycle();
  runMs(5);
  sim::FirmwareLink::forgetKept();
  EXPECT_EQ(UartRxReInitCnt, 77u);
  EXPECT_EQ(SystemUpTimer, 0u);
}

TEST_F(BoardTest, WatchdogReloadUsesOnlyItsLowTwelveBits) {
  runMs(10);
  board->callOnChip([] { InitIWDG(IWDG_PRESCALER_64, 0x1FFFu); });
  EXPECT_EQ(IWDGHandle.Init.Reload, 0xFFFu);
  EXPECT_EQ(board->chip().iwdg().timeoutNs(), 4096ull * 64 * kSecond / 40000);
}
