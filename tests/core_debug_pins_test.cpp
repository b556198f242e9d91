// The debug error pins with their build-time switch on. The switch is a
// firmware global with a load value: set before the first board of the
// process, it is in the load values every start restores. (A program of its
// own, so no board of another test has taken them first.)
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "core/DebugGPIO.h"
#include "core/IWDG.h"

using sim::kMilli;
using sim::kSecond;

namespace {
struct Levels {
  bool pwm, clock, uart, watchdog;  // PB12, PB8, PA0, PC5
};
Levels Read(sim::Board& board) { return {board.pin("PB12"), board.pin("PB8"), board.pin("PA0"), board.pin("PC5")}; }
std::string Show(const Levels& l) {
  return std::string("PB12=") + (l.pwm ? "1" : "0") + " PB8=" + (l.clock ? "1" : "0") + " PA0=" + (l.uart ? "1" : "0") +
         " PC5=" + (l.watchdog ? "1" : "0");
}
bool operator==(const Levels& a, const Levels& b) {
  return a.pwm == b.pwm && a.clock == b.clock && a.uart == b.uart && a.watchdog == b.watchdog;
}
}  // namespace

// Each set-up that gives up (clock, tick, serial port, LED timer) raises its pin while its fault handler waits for
// the watchdog; the next start drives it low again at the start of the same
// set-up and shows the watchdog reset on PC5. A clean start leaves all low.
TEST(DebugPins, WithTheSwitchOnEachFailedSetUpRaisesItsPinUntilTheWatchdogRestart) {
  DebugGPIOEnabled = 1;
  struct Case {
    const char* step;  // nullptr: a clean start
    Levels waiting;    // while the fault handler waits (6 s after power-on)
    Levels restarted;  // 2 s after the watchdog's restart
  };
  const Case cases[] = {
      {nullptr, {false, false, false, false}, {false, false, false, false}},
      {sim::step::kOscillator, {false, true, false, false}, {false, false, false, true}},
      {sim::step::kTick, {false, true, false, false}, {false, false, false, true}},
      {sim::step::kUartInit, {false, false, true, false}, {false, false, false, true}},
      {sim::step::kLedTimer, {true, false, false, false}, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    const std::string name = c.step != nullptr ? c.step : "clean start";
    boardtest::CheckedBoard board;
    if (c.step != nullptr) board.faults().failNext(c.step, 6);
    board.runFor(6 * kSecond);  // the ladder's 4.5 s, before the watchdog's 6.55 s
    EXPECT_EQ(board.restartCount(), 0) << name;
    EXPECT_TRUE(Read(board) == c.waiting) << name << ": " << Show(Read(board));
    board.runFor(2600 * kMilli);
    EXPECT_EQ(board.restartCount(), c.step != nullptr ? 1 : 0) << name;
    EXPECT_EQ(IWDGResetDetected, c.step != nullptr ? 1u : 0u) << name;
    EXPECT_TRUE(Read(board) == c.restarted) << name << ": " << Show(Read(board));
  }
}
