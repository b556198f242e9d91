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

// The clock's second started anew (the edge the interrupt sweep raises): a
// rising edge at once, also while the pulse is high, the calendar one second
// on, the next edges a second apart from there; the firmware serves it as a
// pulse.
TEST_F(BoardTest, ASecondStartedAnewIsARisingEdgeAtOnceAndThePulseFollowsFromThere) {
  RunPastStart(*board);
  board->runUntil([&] { return board->chip().port('F').level(4); }, 2 * kSecond);  // the pulse is high
  board->recordPin("PF4");
  const sim::CalendarTime before = board->rtc().time();
  const int t0 = SecondsOfDay();
  const sim::Nanos at = board->chip().now();
  board->rtc().injectPulseEdge();
  runMs(5);
  const auto& edges = board->pinHistory("PF4");
  ASSERT_GE(edges.size(), 3u);
  EXPECT_EQ(edges[1], std::make_pair(at, false));  // down and up at the same instant
  EXPECT_EQ(edges[2], std::make_pair(at, true));
  EXPECT_EQ(SecondsOfDay() - t0, 1) << "served as a pulse";
  sim::CalendarTime expected = before;
  ++expected.second;  // before is not at :59 here (the clock starts at 12:00:00)
  EXPECT_EQ(board->rtc().time().text(), expected.text());
  runMs(1000);
  ASSERT_EQ(edges.size(), 5u);
  EXPECT_EQ(edges[3], std::make_pair(at + 500 * kMilli, false));
  EXPECT_EQ(edges[4], std::make_pair(at + kSecond, true));
  board->rtc().setPulseEnabled(false);
  board->rtc().injectPulseEdge();
  runMs(5);
  EXPECT_EQ(edges.size(), 6u) << "the pulse switched off (low) and no edge after";
}
