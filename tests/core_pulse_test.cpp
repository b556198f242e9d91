// The 1 Hz clock pulse: LD13, the switch to green and the time of day, with
// the pulse present and without it.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "core/PWM.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "devices/real_time_clock.h"
#include "monitoring/RealTimeClock.h"

using sim::kMilli;
using sim::kSecond;

namespace {
int SecondsOfDay() { return TimeData[3] * 3600 + TimeData[4] * 60 + TimeData[5]; }

// Past the start-up and the one extra clock read at the first LED-off moment.
void RunPastStart(sim::Board& board) {
  board.runUntil([] { return InitAllPrevDone == 1 && GetSystemClock == 0; }, 20 * kSecond);
}
}  // namespace

TEST_F(BoardTest, PulseAdvancesTheTimeByOneSecondAndTogglesLd13) {
  RunPastStart(*board);
  ASSERT_EQ(GetSystemClock, 0u);
  board->recordPin("PC9");
  const int t0 = SecondsOfDay();
  runSeconds(10);
  EXPECT_EQ(SecondsOfDay() - t0, 10) << "one second per pulse, never the 2 s of the LED fallback";
  EXPECT_EQ(board->pinHistory("PC9").size(), 1u + 10u) << "LD13 changes at every pulse";
  // The first pulse after start turned the colour green.
  EXPECT_EQ(ColorState, 2u);
  EXPECT_EQ(BlinkColor, 0x00FF00u);
  EXPECT_EQ(BackupColor, 0x00FF00u);
}

TEST_F(BoardTest, WithoutThePulseTheLedRhythmAddsTwoSecondsEveryOneAndAHalf) {
  board->rtc().setPulseEnabled(false);
  RunPastStart(*board);
  const int t0 = SecondsOfDay();
  runSeconds(15);
  EXPECT_EQ(SecondsOfDay() - t0, 20);
  EXPECT_EQ(ColorState, 1u) << "no pulse, no switch to green";
}
