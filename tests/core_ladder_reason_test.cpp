// The restart reason a failed set-up ladder (clock, tick, serial port, LED
// timer) leaves at the first start, the first ones before the store's bus
// has been set up by the start-up sequence: it must reach the store, and the
// next start must read it and log the watchdog restart.
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "core/IWDG.h"
#include "core/main_wdg.h"
#include "devices/eeprom_24c02.h"
#include "mcu/faults.h"
#include "store/RestartReason.h"
#include "store_scenario.h"

namespace {

struct ReasonCase {
  const char* step;
  uint8_t reason;
};
const ReasonCase kCases[] = {
    {sim::step::kOscillator, kRestartClockSetup},        // the PLL's lock, before the store's bus
    {sim::step::kBusClocks, kRestartClockSetup},         // the clock switch
    {sim::step::kPeripheralClocks, kRestartClockSetup},  // the kernel clocks
    {sim::step::kTick, kRestartTickSetup},               // the tick's confirmation
    {sim::step::kUartInit, kRestartSerialSetup},         // the serial port, before the store's bus too
    {sim::step::kLedTimer, kRestartLedTimerSetup},       // the LED timer, after it
};

}  // namespace

TEST(LadderRestartReason, FirstStartLeavesItsReasonForTheNextStart) {
  for (const ReasonCase& c : kCases) {
    sim::Board board;
    // A formatted store whose restart byte says "none": only the failing
    // ladder can put anything else there.
    storetest::Image image = storetest::FormattedImage();
    image[0xFF] = kRestartNone;
    board.eeprom().setContents(image);
    int storedAtRestart = -1;
    board.addResetListener([&](sim::ResetCause cause) {
      if (cause == sim::ResetCause::Watchdog && storedAtRestart < 0) storedAtRestart = board.eeprom().byteAt(0xFF);
    });
    board.faults().failNext(c.step, 6);

    ASSERT_TRUE(board.runUntil([&] { return board.restartCount() == 1; }, 20 * sim::kSecond)) << c.step;
    EXPECT_EQ(board.resets().back().cause, sim::ResetCause::Watchdog) << c.step;
    EXPECT_EQ(storedAtRestart, c.reason) << c.step << ": the reason reached the store before the restart";

    ASSERT_TRUE(storetest::RunUntilStarted(board)) << c.step;
    board.runFor(100 * sim::kMilli);
    EXPECT_EQ(IWDGResetDetected, 1u) << c.step;
    EXPECT_EQ(EEDebugInfo, c.reason) << c.step;
    EXPECT_EQ(board.eeprom().byteAt(0xFF), kRestartNone) << c.step << ": cleared after reading";
    const auto entries = storetest::EntriesOldestFirst(board.eeprom().contents());
    ASSERT_FALSE(entries.empty()) << c.step;
    EXPECT_EQ(entries.back().code, 31) << c.step << ": an unrequested watchdog restart";
    EXPECT_EQ(entries.back().value, 1) << c.step;
    EXPECT_TRUE(storetest::Violations(board).empty()) << c.step << ": " << storetest::Violations(board).front();
  }
}
