// SysTick's wraps under the linked firmware are kept as times, not
// scheduler events: the core's sleep ends at each wrap, the flags and the
// counter read as at the wrap, a new reload or clock applies from the
// wrap or instant it would, and while an emulated core runs (which runs
// ahead to the scheduler's next event) the wrap is an event again.
#include <gtest/gtest.h>

#include <vector>

#include "mcu/chip.h"
#include "mcu/core_peripherals.h"

namespace {

using sim::Nanos;

constexpr uint32_t kCtrl = 0xE000E010u, kLoad = 0xE000E014u, kVal = 0xE000E018u;
constexpr uint32_t kCountFlag = 1u << 16;

std::vector<Nanos> g_ticks;
sim::Chip* g_chip = nullptr;
void SysTickHandler() { g_ticks.push_back(g_chip->now()); }

class SysTickWraps : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ticks.clear();
    vectors.assign(48, nullptr);
    vectors[sim::kExceptionSysTick] = SysTickHandler;
    chip.setFirmware({vectors.data(), 48, nullptr});
    g_chip = &chip;
    chip.watchEveryStep = false;
  }
  // Started on HCLK (8 MHz) with `load`: the time of the enabling write.
  Nanos start(uint32_t load) {
    chip.busWrite(kLoad, load);
    chip.busWrite(kVal, 0);
    chip.busWrite(kCtrl, 7u);
    return chip.now();
  }
  sim::Scheduler sched;
  sim::Chip chip{sched};
  std::vector<void (*)(void)> vectors;
};

constexpr Nanos kEntry = 2000;  // 16 cycles at 8 MHz: the handler runs this long after the wrap

TEST_F(SysTickWraps, TheSleepingCoreWakesAtEachWrapAndTheFlagsReadAsAtIt) {
  const Nanos t0 = start(7999);  // 1 ms
  chip.runLimit = t0 + 20 * sim::kMilli;
  for (int k = 1; k <= 3; ++k) chip.waitForInterrupt();
  ASSERT_EQ(g_ticks.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(g_ticks[k], t0 + (k + 1) * sim::kMilli + kEntry) << k;
  EXPECT_TRUE(chip.busRead(kCtrl) & kCountFlag) << "set by the wrap";
  EXPECT_FALSE(chip.busRead(kCtrl) & kCountFlag) << "cleared by the read";
  // Masked, the core still wakes at the wrap; the counter reads from it.
  chip.setPrimask(true);
  chip.waitForInterrupt();
  EXPECT_EQ(chip.now(), t0 + 4 * sim::kMilli);
  EXPECT_EQ(g_ticks.size(), 3u);
  const uint32_t val = chip.busRead(kVal);
  EXPECT_EQ(val, 7999u - 2u) << "2 cycles of the read since the wrap";
  EXPECT_TRUE(chip.busRead(kCtrl) & kCountFlag);
  chip.setPrimask(false);
  EXPECT_EQ(g_ticks.size(), 4u);
}

TEST_F(SysTickWraps, ANewReloadCountsFromTheNextWrapAndSkippedTimeCatchesUp) {
  const Nanos t0 = start(7999);
  chip.runLimit = t0 + 20 * sim::kMilli;
  chip.waitForInterrupt();
  chip.busWrite(kLoad, 3999);  // 0.5 ms from the next wrap on
  chip.waitForInterrupt();
  chip.waitForInterrupt();
  EXPECT_EQ(g_ticks, (std::vector<Nanos>{t0 + sim::kMilli + kEntry, t0 + 2 * sim::kMilli + kEntry,
                                         t0 + 2 * sim::kMilli + 500 * sim::kMicro + kEntry}));
  // Masked for 2.2 ms: the wraps in between set the same flags once; the
  // counter and the next wrap keep their rhythm.
  chip.setPrimask(true);
  chip.spendCycles(17600);
  const Nanos masked = chip.now();
  EXPECT_EQ(chip.nextWake(), t0 + 5 * sim::kMilli);
  chip.setPrimask(false);
  EXPECT_EQ(g_ticks.size(), 4u);
  EXPECT_EQ(g_ticks.back(), masked + kEntry);
  chip.waitForInterrupt();
  EXPECT_EQ(g_ticks.back(), t0 + 5 * sim::kMilli + kEntry);
}

TEST_F(SysTickWraps, AnEmulatedCoreGetsTheWrapAsAnEvent) {
  const Nanos t0 = start(7999);
  EXPECT_EQ(sched.nextTime(), sim::kNever);
  EXPECT_EQ(chip.nextWake(), t0 + sim::kMilli);
  chip.setEmulatedCore(true);
  EXPECT_EQ(sched.nextTime(), t0 + sim::kMilli);
  sched.runUntil(t0 + 2 * sim::kMilli + 10);
  EXPECT_TRUE(chip.core().nextToTake() == sim::kExceptionSysTick);
  EXPECT_EQ(sched.nextTime(), t0 + 3 * sim::kMilli);
  chip.setEmulatedCore(false);
  EXPECT_EQ(sched.nextTime(), sim::kNever);
  EXPECT_EQ(chip.nextWake(), t0 + 3 * sim::kMilli);
  EXPECT_TRUE(chip.busRead(kCtrl) & kCountFlag);
}

}  // namespace
