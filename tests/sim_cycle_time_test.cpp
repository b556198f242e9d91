// Core cycles to board time: every step of n cycles moves time so that the
// steps add up to exactly the time of all their cycles at HCLK (the
// fractions of a nanosecond carried, none lost or counted twice), at 8 MHz
// and at 48 MHz, for short steps (accesses, exception entries) and long
// ones (a charge of billions of cycles).
#include <gtest/gtest.h>

#include <random>

#include "mcu/chip.h"
#include "mcu/scheduler.h"

namespace {

constexpr uint32_t kRccCr = 0x40021000u, kRccCfgr = 0x40021004u, kFlashAcr = 0x40022000u;

// What n cycles take at hz, whole nanoseconds, without rounding on the way.
uint64_t ExactNs(uint64_t cycles, uint64_t hz) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(cycles) * 1000000000ull / hz);
}

void CheckSteps(sim::Chip& chip, uint64_t hz, std::mt19937& rng) {
  const sim::Nanos base = chip.now();
  uint64_t cycles = 0;
  for (int step = 0; step < 5000; ++step) {
    const uint32_t n = rng() % 8 == 0 ? 17 + rng() % 5000 : 1 + rng() % 16;
    chip.spendCycles(n);
    cycles += n;
    ASSERT_EQ(chip.now() - base, ExactNs(cycles, hz)) << "step " << step << " of " << n << " cycles";
  }
  chip.spendCycles(4000000000u);
  cycles += 4000000000u;
  EXPECT_EQ(chip.now() - base, ExactNs(cycles, hz));
}

TEST(CycleTime, StepsAddUpToTheExactTimeOfTheirCyclesAtEachClock) {
  sim::Scheduler sched;
  sim::Chip chip(sched);
  std::mt19937 rng(48);
  ASSERT_EQ(chip.hclkHz(), 8000000u);
  CheckSteps(chip, 8000000u, rng);
  // The PLL from HSI/2 times 12, one flash wait state, then the switch.
  chip.busWrite(kFlashAcr, 0x11u);
  chip.busWrite(kRccCfgr, 10u << 18);
  chip.busWrite(kRccCr, chip.busRead(kRccCr) | (1u << 24));
  while ((chip.busRead(kRccCr) & (1u << 25)) == 0u) chip.spendCycles(100);
  chip.busWrite(kRccCfgr, (10u << 18) | 2u);
  ASSERT_EQ(chip.hclkHz(), 48000000u);
  // Whole nanoseconds from here: the fraction left from the switch is
  // below one and carries on.
  const sim::Nanos base = chip.now();
  chip.spendCycles(48);  // exactly 1000 ns plus what was left
  const sim::Nanos drift = chip.now() - base - 1000u;
  EXPECT_LE(drift, 1u);
  CheckSteps(chip, 48000000u, rng);
  EXPECT_TRUE(chip.violations().empty()) << chip.violations().front();
}

}  // namespace
