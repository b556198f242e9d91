// What the models record of a run stays bounded however long the board runs:
// each keeps its last entries and the count of all, so a reset storm or
// days of watchdog refreshes leave the memory where it was, and a scenario
// still reads the recent records and the totals.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board.h"
#include "board_fixture.h"
#include "devices/host_debug_link.h"
#include "devices/host_reset_lines.h"
#include "devices/power_monitor.h"
#include "devices/serial_terminal.h"
#include "mcu/iwdg.h"
#include "recent_log.h"

namespace {

using sim::kSecond;

TEST(RecentLog, KeepsTheLastEntriesInOrderAndCountsAll) {
  sim::RecentLog<int> log(3);
  for (int i = 1; i <= 5; ++i) log.push_back(i);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.total(), 5u);
  EXPECT_EQ(log.front(), 3);
  EXPECT_EQ(log[1], 4);
  EXPECT_EQ(log.back(), 5);
  log.clear();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.total(), 0u);
}

// A recorder of the board: what it holds now, what it may hold at most, and
// how many entries it has seen.
struct Held {
  size_t size;
  size_t capacity;
  uint64_t total;
};

struct RecorderCase {
  std::string name;
  sim::Nanos runFor;  // board time after start-up
  std::function<void(sim::Board&)> start;
  std::function<Held(sim::Board&)> read;
  uint64_t atLeast;  // entries the run must make (more than the recorder keeps)
};

void PrintTo(const RecorderCase& c, std::ostream* out) { *out << c.name; }

class RecorderTest : public ::testing::TestWithParam<RecorderCase> {};

TEST_P(RecorderTest, KeepsItsLastEntriesAndCountsAll) {
  const RecorderCase& c = GetParam();
  sim::Board board(boardtest::NewBoardOptions());
  ASSERT_TRUE(boardtest::WaitUntilStarted(board));
  c.start(board);
  board.runFor(c.runFor);
  const Held h = c.read(board);
  EXPECT_GE(h.total, c.atLeast) << "the run made fewer entries than the case needs";
  EXPECT_GT(h.total, h.capacity);
  EXPECT_LE(h.size, h.capacity) << "the record grows with the run";
  EXPECT_EQ(h.size, h.capacity) << "the last entries stay";
}

template <typename Log>
Held Of(const Log& log) {
  return {log.size(), log.capacity(), log.total()};
}

void Storm(sim::Board& board) {
  board.hostReset().setResetStorm(true);
  board.hostReset().resetSelf();
}

INSTANTIATE_TEST_SUITE_P(LongRuns, RecorderTest,
                         ::testing::Values(
                             // The host resets itself about 19 times a board second; the supervisor
                             // captures its debug state once per reaction (about 1.5 s each).
                             RecorderCase{"HostResets", 40 * kSecond, Storm,
                                          [](sim::Board& b) { return Of(b.hostReset().resets()); }, 500},
                             RecorderCase{"DebugLinkSessions", 40 * kSecond, Storm,
                                          [](sim::Board& b) { return Of(b.hostDebug().sessions()); }, 20},
                             // The main loop refreshes the independent watchdog once a second:
                             // the refreshes of a long run, made at once through its key register.
                             RecorderCase{"WatchdogRefreshes", kSecond,
                                          [](sim::Board& b) {
                                            for (int i = 0; i < 1100; ++i) b.chip().iwdg().write(0x00, 0xAAAA);
                                          },
                                          [](sim::Board& b) { return Of(b.chip().iwdg().refreshTimes()); }, 1100},
                             // Each "GetPowerSense 1" sets up the three power monitors again, four
                             // register writes each.
                             RecorderCase{"SensorWrites", kSecond,
                                          [](sim::Board& b) {
                                            for (int i = 0; i < 100; ++i) {
                                              b.terminal().typeLine("GetPowerSense 1");
                                              b.runFor(50 * sim::kMilli);
                                            }
                                          },
                                          [](sim::Board& b) { return Of(b.powerMonitor(0x80).writes()); }, 400}),
                         [](const ::testing::TestParamInfo<RecorderCase>& info) { return info.param.name; });

// The counts by cause go on where the records are let go.
TEST(HostResetRecord, CountsEveryResetByItsCause) {
  sim::Board board(boardtest::NewBoardOptions());
  ASSERT_TRUE(boardtest::WaitUntilStarted(board));
  Storm(board);
  board.runFor(40 * kSecond);
  board.hostReset().setResetStorm(false);
  board.runFor(5 * kSecond);
  const sim::HostResetLines& lines = board.hostReset();
  using Cause = sim::HostResetLines::Cause;
  EXPECT_EQ(lines.resetsBy(Cause::Supervisor) + lines.resetsBy(Cause::Self) + lines.resetsBy(Cause::Power),
            lines.resets().total());
  EXPECT_GT(lines.resetsBy(Cause::Self), lines.resets().capacity());
  EXPECT_GE(lines.resetsBy(Cause::Power), 1u);
  EXPECT_NE(lines.resets().back().running, sim::kNever) << "the last reset is over";
}

}  // namespace
