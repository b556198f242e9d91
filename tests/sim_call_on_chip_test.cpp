// The harness's calls into the firmware start where the firmware's main line
// could call them: in thread mode with interrupts enabled, wherever the
// firmware was stopped. A call that waits (HAL_Delay) then runs as it would
// on the chip.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "board_fixture.h"
#include "hal.h"
#include "mcu/core_peripherals.h"

namespace {

struct Seen {
  bool primask = true;
  int activeDepth = -1;
};

}  // namespace

TEST_F(StartedBoardTest, CallsStartInThreadModeWithInterruptsEnabledWhereverTheFirmwareStopped) {
  sim::Chip& chip = board->chip();
  struct Case {
    const char* where;
    std::function<bool()> stopped;
  } const cases[] = {
      {"inside an interrupt handler", [&] { return chip.core().activeDepth() > 0; }},
      {"inside a region with interrupts masked", [&] { return chip.primask(); }},
      {"in the main line", [&] { return !chip.primask() && chip.core().activeDepth() == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(board->runUntil(c.stopped, 5 * sim::kSecond));
    Seen seen;
    uint32_t waited = 0;
    board->callOnChip([&] {
      seen.primask = chip.primask();
      seen.activeDepth = chip.core().activeDepth();
      // A call that needs the tick: it would never end inside a masked region.
      const uint32_t start = HAL_GetTick();
      HAL_Delay(5);
      waited = HAL_GetTick() - start;
    });
    EXPECT_FALSE(seen.primask);
    EXPECT_EQ(seen.activeDepth, 0);
    EXPECT_GE(waited, 5u);
    EXPECT_EQ(board->restartCount(), 0);
  }
}

TEST_F(StartedBoardTest, ACallThatFindsInterruptsMaskedForLongIsRefused) {
  board->callOnChip([] { __disable_irq(); });  // the firmware goes on with interrupts masked
  bool ran = false;
  try {
    board->callOnChip([&] { ran = true; });
    ADD_FAILURE() << "no refusal";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "callOnChip: the firmware did not reach thread mode with interrupts enabled within 100 ms");
  }
  EXPECT_FALSE(ran);
}
