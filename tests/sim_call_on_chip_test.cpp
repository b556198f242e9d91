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

// What a call throws reaches the caller across the switch back from the
// firmware's stack; the firmware goes on where it was, and a reset inside
// a call still unwinds the firmware's stack and restarts the chip.
TEST_F(StartedBoardTest, ACallsExceptionReachesTheCallerAndTheFirmwareGoesOn) {
  const auto tick = [this] {
    uint32_t t = 0;
    board->callOnChip([&t] { t = HAL_GetTick(); });
    return t;
  };
  EXPECT_THROW(board->callOnChip([] { throw std::runtime_error("from the call"); }), std::runtime_error);
  const uint32_t before = tick();
  board->runFor(50 * sim::kMilli);
  EXPECT_GE(tick() - before, 50u);
  EXPECT_EQ(board->restartCount(), 0);
  board->callOnChip([] { HAL_NVIC_SystemReset(); });
  EXPECT_EQ(board->restartCount(), 1);
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::Software);
  board->runFor(50 * sim::kMilli);
  EXPECT_TRUE(board->violations().empty());
}

// A model that fails inside the firmware's run ends the board's run: the
// caller gets the failure from that run and from every later one, and the
// board still closes down.
TEST_F(StartedBoardTest, AModelsFailureEndsTheRunAndReachesTheCaller) {
  board->scheduler().after(sim::kMilli, [] { throw std::runtime_error("model failed"); });
  for (int run = 0; run < 2; ++run) {
    try {
      board->runFor(10 * sim::kMilli);
      ADD_FAILURE() << "run " << run << " went on";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "model failed");
    }
  }
}
