// The life of the write-unlock key, to the millisecond: a key fetched during
// tick t unlocks until tick t + 2000 and no longer.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "hal.h"
#include "hostif/I2C.h"
#include "register_window.h"
#include "serial/KeyMultipliers.h"

using sim::kMicro;

namespace {

class KeyLifeTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Up, and past the clock read after start (I2C1 is briefly master then).
    ASSERT_TRUE(board->runUntil([] { return GetSystemClock == 0; }, 10 * sim::kSecond));
    runMs(5);
  }
  // Runs until tick `t` has just been counted, then `after` more.
  void runToTick(uint32_t t, sim::Nanos after = 200 * kMicro) {
    ASSERT_TRUE(board->runUntil([t] { return uwTick == t; }, 3 * sim::kSecond)) << "tick " << t;
    board->runFor(after);
  }
};

}  // namespace

TEST_F(KeyLifeTest, TheUnlockHoldsThroughTick1999AndEndsAtTick2000) {
  RegisterWindowClient w(*board);
  // Read the key right after a tick, so that its fetch falls into that tick.
  const uint32_t t = uwTick + 1u;
  runToTick(t, 50 * kMicro);
  const uint32_t key = w.readKey();
  ASSERT_EQ(key, t * kResetKeyMultiplier) << "the key was fetched during tick " << t;
  w.answerKey(key);
  ASSERT_EQ(SecurityWriteEnable, 1);

  runToTick(t + 1999u);
  EXPECT_EQ(SecurityWriteEnable, 1) << "one millisecond before the end";
  w.write(160, {0x33});

  runToTick(t + 2000u);
  EXPECT_EQ(I2CSecureKeyTimer, 0) << "2000 ms after the fetch";
  w.write(160, {0x44});
  EXPECT_EQ(w.readByte(160), 0x33) << "the write in the last millisecond landed, the one after did not";
  // The main loop, busy storing the time-out that the last write asked for,
  // withdraws the key when it comes round; the window was locked meanwhile.
  ASSERT_TRUE(board->runUntil([] { return SecurityWriteEnable == 0 && SecureKeyForTimeOut == 0u; }, 100 * sim::kMilli));
}
