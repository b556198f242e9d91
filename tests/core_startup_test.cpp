#include <gtest/gtest.h>

#include "board_fixture.h"
#include "core/IWDG.h"
#include "core/Tick.h"
#include "mcu/firmware_link.h"
#include "mcu/iwdg.h"

using sim::kMilli;
using sim::kSecond;

TEST_F(BoardTest, IdleBoardRunsTenMinutesWithoutReset) {
  board->recordPin("PB9");
  runSeconds(600);
  EXPECT_EQ(board->restartCount(), 0);
  EXPECT_TRUE(board->chip().violations().empty()) << board->chip().violations().front();
  EXPECT_TRUE(sim::FirmwareLink::coversAddress(&UartRxReInitCnt));
}

TEST_F(BoardTest, ProbeRefreshAndLd14) {
  board->recordPin("PB9");
  runSeconds(5);
  auto& r = board->chip().iwdg().refreshTimes();
  printf("refreshes %zu first %llu\n", r.size(), r.empty() ? 0ull : (unsigned long long)r[0]);
  for (auto& h : board->pinHistory("PB9")) printf("PB9 %llu %d\n", (unsigned long long)h.first, h.second);
  printf("hclk %u uwTick %u\n", board->chip().hclkHz(), (unsigned)uwTick);
}
