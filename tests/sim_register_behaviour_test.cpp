// Register behaviour of the chip models against this chip's stated
// behaviour, on a bare chip driven through its bus: the independent
// watchdog's key, prescaler and reload updates.
#include <gtest/gtest.h>

#include <vector>

#include "mcu/chip.h"
#include "mcu/iwdg.h"
#include "mcu/scheduler.h"

using sim::kMicro;
using sim::kMilli;
using sim::kSecond;

namespace {

constexpr uint32_t kIwdgKr = 0x40003000u, kIwdgPr = 0x40003004u, kIwdgRlr = 0x40003008u, kIwdgSr = 0x4000300Cu;
constexpr uint32_t kRccCsr = 0x40021024u;

// The LSI's nominal 40 kHz: one period is 25 us.
constexpr sim::Nanos kLsiPeriod = 25 * kMicro;

struct BareChip {
  sim::Scheduler sched;
  sim::Chip chip{sched};
  void waitUntil(sim::Nanos t) {
    while (chip.now() < t) chip.spendCycles(8);
  }
  void wait(sim::Nanos d) { waitUntil(chip.now() + d); }
};

// ---- independent watchdog

// Prescaler codes as this chip divides the LSI: 0 to 6 divide by 4, 8, 16,
// 32, 64, 128 and 256; code 7 divides by 256 as well.
TEST(IwdgModel, PrescalerCodesDivideTheLsiAsThisChipDoes) {
  const uint32_t dividers[8] = {4, 8, 16, 32, 64, 128, 256, 256};
  for (uint32_t code = 0; code < 8; ++code) {
    BareChip b;
    b.chip.busWrite(kIwdgKr, 0xCCCCu);
    b.chip.busWrite(kIwdgKr, 0x5555u);
    b.chip.busWrite(kIwdgPr, code);
    b.wait(1 * kMilli);
    ASSERT_EQ(b.chip.busRead(kIwdgSr), 0u) << "code " << code;
    b.chip.busWrite(kIwdgKr, 0xAAAAu);
    EXPECT_EQ(b.chip.iwdg().timeoutNs(), 4096ull * dividers[code] * kSecond / 40000) << "code " << code;
  }
}

// This chip's prescaler and reload registers are write protected until the
// key 0x5555; any other key value protects them again. A written value is
// taken over through the LSI clock domain: PVU (RVU) stays set until the
// update is done (up to five LSI periods), the register reads back the
// value of that domain, and a new value is taken only once its flag has
// cleared. That domain runs with the watchdog, which the key 0xCCCC starts
// (and with it the LSI): a value written before the start waits for it.
struct UpdateCase {
  const char* what;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // address, value
  bool lsiOnFirst;                                    // the LSI switched on through RCC_CSR before
  uint32_t srRightAfter;                              // SR right after the writes
  uint32_t srLater;                                   // SR 1 ms later
  uint32_t prLater, rlrLater;                         // PR and RLR then
};

const UpdateCase kUpdates[] = {
    {"start, unlock, prescaler and reload",
     {{kIwdgKr, 0xCCCCu}, {kIwdgKr, 0x5555u}, {kIwdgPr, 4u}, {kIwdgRlr, 0x7FFu}},
     false,
     3u,
     0u,
     4u,
     0x7FFu},
    {"written before the start, LSI on: waits for the start",
     {{kIwdgKr, 0x5555u}, {kIwdgPr, 4u}, {kIwdgRlr, 0x7FFu}},
     true,
     3u,
     3u,
     0u,
     0xFFFu},
    {"the start key after the unlock protects again",
     {{kIwdgKr, 0x5555u}, {kIwdgKr, 0xCCCCu}, {kIwdgPr, 4u}, {kIwdgRlr, 0x7FFu}},
     false,
     0u,
     0u,
     0u,
     0xFFFu},
    {"the reload key after the unlock protects again",
     {{kIwdgKr, 0xCCCCu}, {kIwdgKr, 0x5555u}, {kIwdgKr, 0xAAAAu}, {kIwdgPr, 4u}},
     false,
     0u,
     0u,
     0u,
     0xFFFu},
    {"any other key after the unlock protects again",
     {{kIwdgKr, 0xCCCCu}, {kIwdgKr, 0x5555u}, {kIwdgKr, 0x1234u}, {kIwdgRlr, 0x7FFu}},
     false,
     0u,
     0u,
     0u,
     0xFFFu},
    {"a second prescaler while the first is on its way is not taken",
     {{kIwdgKr, 0xCCCCu}, {kIwdgKr, 0x5555u}, {kIwdgPr, 4u}, {kIwdgPr, 6u}},
     false,
     1u,
     0u,
     4u,
     0xFFFu},
};

TEST(IwdgModel, PrescalerAndReloadReachTheLsiDomainAsOnThisChip) {
  for (const UpdateCase& c : kUpdates) {
    SCOPED_TRACE(c.what);
    BareChip b;
    if (c.lsiOnFirst) b.chip.busWrite(kRccCsr, 1u);
    for (const auto& [address, value] : c.writes) b.chip.busWrite(address, value);
    EXPECT_EQ(b.chip.busRead(kIwdgSr), c.srRightAfter);
    b.wait(1 * kMilli);
    EXPECT_EQ(b.chip.busRead(kIwdgSr), c.srLater);
    EXPECT_EQ(b.chip.busRead(kIwdgPr), c.prLater);
    EXPECT_EQ(b.chip.busRead(kIwdgRlr), c.rlrLater);
  }
}

TEST(IwdgModel, AnUpdateTakesAboutFiveLsiPeriodsFromTheStart) {
  BareChip b;
  b.chip.busWrite(kIwdgKr, 0x5555u);
  b.chip.busWrite(kIwdgPr, 4u);
  b.wait(10 * kMilli);
  const sim::Nanos start = b.chip.now();
  b.chip.busWrite(kIwdgKr, 0xCCCCu);
  while (b.chip.busRead(kIwdgSr) != 0u && b.chip.now() - start < 1 * kMilli) b.chip.spendCycles(8);
  const sim::Nanos took = b.chip.now() - start;
  EXPECT_GE(took, 4 * kLsiPeriod);
  EXPECT_LE(took, 6 * kLsiPeriod);
  EXPECT_EQ(b.chip.busRead(kIwdgPr), 4u);
}

// The watchdog starts on its reset setting (divide by 4, reload 0xFFF:
// 409.6 ms); a prescaler taken while it counts sets the pace of the count
// in progress, so the sequence start, unlock, prescaler 64 never lets the
// reset setting's 409.6 ms run out.
TEST(IwdgModel, APrescalerTakenWhileCountingSetsThePaceOfTheCountInProgress) {
  BareChip b;
  b.chip.busWrite(kIwdgKr, 0xCCCCu);
  const sim::Nanos start = b.chip.now();
  b.chip.busWrite(kIwdgKr, 0x5555u);
  b.chip.busWrite(kIwdgPr, 4u);
  sim::Nanos resetAt = sim::kNever;
  try {
    b.wait(10 * kSecond);
  } catch (const sim::ChipReset& r) {
    EXPECT_EQ(r.cause, sim::ResetCause::Watchdog);
    resetAt = b.chip.now();
  }
  ASSERT_NE(resetAt, sim::kNever);
  // About five LSI periods at divide by 4, the rest of the 4096 counts at divide by 64.
  EXPECT_NEAR(static_cast<double>(resetAt - start) / kSecond, 6.5536, 0.002);
}

}  // namespace
