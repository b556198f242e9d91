// The hot-swap controller's reset request power-cycles the whole board: the
// chip restarts from a power-on reset, the host restarts, the EEPROM keeps
// what it holds.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "devices/host_processor.h"
#include "devices/hotswap_controller.h"
#include "store/I2CBB.h"
#include "store_scenario.h"

using sim::kMilli;
using sim::kSecond;

TEST_F(BoardTest, ResetRequestToTheHotSwapControllerPowerCyclesTheBoard) {
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  const auto entriesBefore = storetest::EntriesOldestFirst(board->eeprom().contents()).size();
  const uint64_t hostStartsBefore = board->host().restarts();

  // The supply goes 2 ms after the request, inside the write's 20 ms pause:
  // the write never returns.
  board->callOnChip([&] { (void)WriteI2CEE(kHotSwapBus, kHotSwapDevice, 0x1D, 1, 0x80); });
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 1; }, kSecond));
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::PowerOn);
  EXPECT_EQ(board->hotSwap().resetRequests(), 1);
  EXPECT_EQ(board->host().restarts(), hostStartsBefore + 1);

  // The store survived: the new start adds its (1, 1) entry to the old ones.
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_EQ(entries.size(), entriesBefore + 1);
  EXPECT_EQ(entries.back().code, 1);
  EXPECT_EQ(entries.back().value, 1);
  EXPECT_TRUE(storetest::Violations(*board).empty());
}
