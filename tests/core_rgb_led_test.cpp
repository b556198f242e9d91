// The RGB status LED as the board shows it: colours measured from the duty
// cycles of PA1-PA3, the compare values in the timer, the blink locked to
// the 1 Hz pulse and its rhythm without it, and the colour commands.
#include <gtest/gtest.h>

#include "core/IWDG.h"
#include "core/PWM.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "devices/real_time_clock.h"
#include "devices/rgb_led.h"
#include "mcu/exti.h"
#include "mcu/gpio.h"
#include "mcu/tim.h"
#include "serial_console.h"

using sim::kMilli;
using sim::kSecond;

namespace {

struct Change {
  sim::Nanos time;
  uint32_t color;
};

class RgbLedTest : public SerialBoardTest {
 protected:
  void SetUp() override {
    SerialBoardTest::SetUp();
    board->rgbLed().onChange = [this](sim::Nanos t, uint32_t c) { changes.push_back({t, c}); };
  }
  // Runs to the next on phase (a new colour shows from the next one on).
  void toOnPhase() {
    board->runUntil([] { return RgbTimer < 0; }, 3 * kSecond);
    board->runUntil([] { return RgbTimer > 0 && RgbTimer < 400; }, 3 * kSecond);
    runMs(50);
  }
  std::vector<Change> changes;
};

}  // namespace

TEST_F(RgbLedTest, TimerSetUpAndPinsInTheTimerFunction) {
  sim::Timer& tim = board->chip().tim2();
  EXPECT_TRUE(tim.running());
  EXPECT_EQ(tim.prescaler(), 2u) << "48 MHz / 3: a 16 MHz counter";
  EXPECT_EQ(tim.autoReload(), 15999u);
  EXPECT_EQ(tim.periodNs(), 1000000u);
  for (int ch = 2; ch <= 4; ++ch) {
    EXPECT_EQ(tim.outputMode(ch), 6u) << "PWM mode 1, channel " << ch;
    EXPECT_TRUE(tim.activeLow(ch)) << ch;
    EXPECT_TRUE(tim.outputEnabled(ch)) << ch;
  }
  EXPECT_FALSE(tim.outputEnabled(1));
  const uint32_t moder = board->port('A').moder();
  for (int pin = 1; pin <= 3; ++pin) EXPECT_EQ((moder >> (2 * pin)) & 3u, 2u) << "PA" << pin;
}

// Each brightness gives its compare value (brightness x 15999 / 255) in the
// timer, and the LED measures the brightness back from the pins.
TEST_F(RgbLedTest, CompareValuesAndMeasuredColours) {
  struct Case {
    const char* argument;
    uint32_t compare[3];  // channels 2, 3, 4
    uint32_t shown;
  };
  const Case cases[] = {
      {"0x3080A0", {3011, 8030, 10038}, 0x3080A0},
      {"0xFF0000", {15999, 0, 0}, 0xFF0000},
      {"0x12345678", {3262, 5395, 7528}, 0x345678},  // bits above 23 are ignored
      {"255", {0, 0, 15999}, 0x0000FF},
      {"x00ff00", {0, 15999, 0}, 0x00FF00},
  };
  for (const Case& c : cases) {
    exchange(std::string("SetRGBLeds ") + c.argument);
    toOnPhase();
    for (int ch = 2; ch <= 4; ++ch)
      EXPECT_EQ(board->chip().tim2().compare(ch), c.compare[ch - 2]) << c.argument << " channel " << ch;
    EXPECT_EQ(board->rgbLed().color(), c.shown) << c.argument;
  }
}

// "SetRGBLeds 0": the on phases are dark too, also when the thermal policy
// restores its normal colour, until another colour comes.
TEST_F(RgbLedTest, ColourZeroKeepsTheOnPhasesDark) {
  exchange("SetRGBLeds 0");
  toOnPhase();
  runMs(500);
  changes.clear();
  runSeconds(4);
  EXPECT_TRUE(changes.empty()) << "first change to " << std::hex << changes.front().color;
  EXPECT_EQ(board->rgbLed().color(), 0u);
  exchange("SetRGBLeds 0x0000FF");
  runSeconds(1.1);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().color, 0x0000FFu);
}

// With the pulse: green from the first pulse, 500 ms lit from each rising
// edge, dark for the rest of the second.
TEST_F(RgbLedTest, BlinkLockedToThePulse) {
  board->recordPin("PF4");
  changes.clear();
  runSeconds(5);
  std::vector<sim::Nanos> rises;
  for (const auto& [t, level] : board->pinHistory("PF4")) {
    if (level) rises.push_back(t);
  }
  ASSERT_GE(rises.size(), 4u);
  if (!changes.empty() && changes.front().color == 0u) changes.erase(changes.begin());  // began lit
  ASSERT_GE(changes.size(), 8u);
  for (size_t i = 0; i + 1 < changes.size(); i += 2) {
    const Change& on = changes[i];
    const Change& off = changes[i + 1];
    EXPECT_EQ(on.color, 0x00FF00u);
    EXPECT_EQ(off.color, 0u);
    sim::Nanos edge = 0;
    for (sim::Nanos r : rises) {
      if (r <= on.time) edge = r;
    }
    EXPECT_LE(on.time - edge, 10 * kMilli) << "lit at the pulse, change " << i;
    EXPECT_NEAR(static_cast<double>(off.time - on.time), 500e6, 3e6) << "change " << i;
  }
}

// Without the pulse from power-up on: the start colour, 500 ms on and
// 1000 ms dark.
TEST(RgbLedStart, FallbackRhythmWithoutThePulse) {
  boardtest::CheckedBoard board;
  board.rtc().setPulseEnabled(false);
  std::vector<Change> changes;
  board.rgbLed().onChange = [&](sim::Nanos t, uint32_t c) { changes.push_back({t, c}); };
  board.runFor(8 * kSecond);
  ASSERT_GE(changes.size(), 6u);
  for (size_t i = 0; i + 2 < changes.size(); i += 2) {
    EXPECT_EQ(changes[i].color, 0xFF30A0u) << i;
    EXPECT_EQ(changes[i + 1].color, 0u) << i;
    EXPECT_NEAR(static_cast<double>(changes[i + 1].time - changes[i].time), 500e6, 3e6) << i;
    EXPECT_NEAR(static_cast<double>(changes[i + 2].time - changes[i].time), 1500e6, 3e6) << i;
  }
  EXPECT_EQ(ColorState, 1u) << "no pulse, no green";
}

// The first pulse after power-up shows green at once, in the pulse's own
// write (not at the next on phase). At a first start the store is being
// formatted when the pulse comes; its edge waits at the interrupt controller
// until that is done, then green comes with it.
TEST(RgbLedStart, FirstPulseTurnsTheLedGreenAtOnce) {
  boardtest::CheckedBoard board;
  std::vector<Change> changes;
  board.rgbLed().onChange = [&](sim::Nanos t, uint32_t c) { changes.push_back({t, c}); };
  ASSERT_TRUE(board.runUntil([] { return ColorState == 2u; }, 10 * kSecond));
  const sim::Nanos served = board.now();
  board.runFor(100 * kMilli);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().color, 0x00FF00u);
  EXPECT_LE(changes.back().time - served, 10 * kMilli);
}

// A pulse edge that comes while the main loop is in the middle of its dark
// phase waits until the step is done, then shows its own colour: the
// channels end as the pulse set them, its on phase stands (the step's own
// timer stores came before it), and no timer call failed.
TEST_F(RgbLedTest, PulseDuringTheMainLoopsWriteWaitsForIt) {
  board->rtc().setPulseEnabled(false);
  runSeconds(2);
  const uint16_t errorsBefore = PWMErrHdlCnt;
  for (sim::Nanos delay : {200ull, 1000ull, 2000ull, 4000ull}) {
    board->callOnChip([&] {
      board->scheduler().after(delay, [&] { board->chip().exti().pinChanged(5, 4, true); });
      RgbTimer = 0;  // the dark phase due
      EXPECT_TRUE(LedBlinkStep());
      board->chip().exti().pinChanged(5, 4, false);
    });
    runMs(5);
    EXPECT_EQ(board->chip().tim2().compare(3), 15999u) << "green from the pulse, edge after " << delay << " ns";
    EXPECT_EQ(board->chip().tim2().compare(2), 0u) << delay;
    EXPECT_EQ(RgbTimer > 0, true) << "the pulse started an on phase, " << delay;
  }
  EXPECT_EQ(PWMErrHdlCnt, errorsBefore);
}

// "SetRGBLeds" with the number forms of the command line: the colour taken
// for both the shown and the normal colour, no reply.
TEST_F(RgbLedTest, SetRgbLedsInEveryNumberForm) {
  struct Case {
    const char* argument;
    uint32_t color;
  };
  const Case cases[] = {
      {"16711680", 0xFF0000u},
      {"0xFF3000", 0xFF3000u},
      {"x00ff00", 0x00FF00u},
      {"7x1F", 0x1Fu},
      {"0X1F", 0u},
      {"-1", 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu},
      {"12abc", 12u},
      {"0x123456789", 0x12345678u},
      {"0xG1", 1u},
      {"0x1G", 0x10u},
      {"", 0u},
      {"0xAB 0xCD", 0xABu},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(exchange(std::string("SetRGBLeds ") + c.argument).empty()) << c.argument;
    EXPECT_EQ(BlinkColor, c.color) << c.argument;
    EXPECT_EQ(BackupColor, c.color) << c.argument;
  }
  exchange("SetRGBLeds -1");
  toOnPhase();
  EXPECT_EQ(board->rgbLed().color(), 0xFFFFFFu) << "all of the low 24 bits, the rest ignored";
}
