// Register behaviour of the chip models against this chip's stated
// behaviour, on a bare chip driven through its bus: the independent
// watchdog's key, prescaler and reload updates, the flash interface's
// reset value, the USART's BUSY flag, the EXTI pending bits and the timer
// clock behind the APB prescaler.
#include <gtest/gtest.h>

#include <vector>

#include "devices/serial_terminal.h"
#include "mcu/chip.h"
#include "mcu/iwdg.h"
#include "mcu/scheduler.h"
#include "mcu/tim.h"
#include "mcu/usart.h"

using sim::kMicro;
using sim::kMilli;
using sim::kSecond;

namespace {

constexpr uint32_t kIwdgKr = 0x40003000u, kIwdgPr = 0x40003004u, kIwdgRlr = 0x40003008u, kIwdgSr = 0x4000300Cu;
constexpr uint32_t kRccCfgr = 0x40021004u, kRccAhbenr = 0x40021014u, kRccApb2enr = 0x40021018u,
                   kRccApb1enr = 0x4002101Cu, kRccCsr = 0x40021024u;
constexpr uint32_t kFlashAcr = 0x40022000u;
constexpr uint32_t kExtiImr = 0x40010400u, kExtiRtsr = 0x40010408u, kExtiFtsr = 0x4001040Cu, kExtiSwier = 0x40010410u,
                   kExtiPr = 0x40010414u;
constexpr uint32_t kGpioaModer = 0x48000000u, kGpioaAfrh = 0x48000024u;
constexpr uint32_t kUsartCr1 = 0x40013800u, kUsartBrr = 0x4001380Cu, kUsartIsr = 0x4001381Cu, kUsartTdr = 0x40013828u;
constexpr uint32_t kTim2Cr1 = 0x40000000u, kTim2Psc = 0x40000028u, kTim2Arr = 0x4000002Cu;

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

// ---- small register facts, one table each

// FLASH_ACR after reset on this chip: 0x0000 0030, the prefetch buffer
// enabled (PRFTBE = 1) and therefore on (PRFTBS = 1), zero wait states.
TEST(FlashInterfaceModel, AccessControlRegisterResetsWithThePrefetchBufferOn) {
  struct Case {
    const char* when;
    bool afterReset;
  };
  const Case cases[] = {{"at power-up", false}, {"after a chip reset", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    BareChip b;
    if (c.afterReset) {
      b.chip.busWrite(kFlashAcr, 0x01u);
      b.chip.applyReset(sim::ResetCause::Software);
    }
    EXPECT_EQ(b.chip.busRead(kFlashAcr), 0x30u);
  }
}

// USART_ISR.BUSY on this chip is set while a communication is ongoing on
// the RX line (from a successful start bit check) and reset at the end of
// the reception, successful or not; transmitting does not set it.
TEST(UsartModel, BusyIsSetWhileACharacterIsReceived) {
  BareChip b;
  b.chip.busWrite(kRccAhbenr, b.chip.busRead(kRccAhbenr) | (1u << 17));
  b.chip.busWrite(kRccApb2enr, 1u << 14);
  b.chip.busWrite(kGpioaModer, (b.chip.busRead(kGpioaModer) & ~(0xFu << 18)) | (0xAu << 18));
  b.chip.busWrite(kGpioaAfrh, 0x110u);
  b.chip.busWrite(kUsartBrr, 208u);  // 38400 Bd from 8 MHz
  // 8 data bits, odd parity, receiver and transmitter on.
  b.chip.busWrite(kUsartCr1, (1u << 12) | (1u << 10) | (1u << 9) | (1u << 3) | (1u << 2) | 1u);
  sim::SerialTerminal terminal(b.sched, b.chip.usart1());
  const double bitNs = 1e9 / 38400;

  struct Moment {
    double bits;  // since the character's start bit began
    bool busy;
  };
  const Moment moments[] = {{0.25, false}, {1.0, true}, {6.0, true}, {10.9, true}, {11.5, false}};
  const sim::Nanos start = b.chip.now();
  terminal.type("A");
  for (const Moment& m : moments) {
    b.waitUntil(start + static_cast<sim::Nanos>(m.bits * bitNs));
    EXPECT_EQ((b.chip.busRead(kUsartIsr) & (1u << 16)) != 0u, m.busy) << m.bits << " bit times in";
  }
  EXPECT_NE(b.chip.busRead(kUsartIsr) & (1u << 5), 0u) << "the character arrived";

  const sim::Nanos sent = b.chip.now();
  b.chip.busWrite(kUsartTdr, 'B');
  b.waitUntil(sent + static_cast<sim::Nanos>(5 * bitNs));
  EXPECT_EQ(b.chip.busRead(kUsartIsr) & (1u << 16), 0u) << "while only transmitting";
  EXPECT_EQ(b.chip.busRead(kUsartIsr) & (1u << 7), 1u << 7) << "the character left TDR";
}

// EXTI_PR on this chip: a pending bit is set by the selected edge and
// cleared by writing 1 to it or by changing the sensitivity of the edge
// detector (the line's bit in RTSR or FTSR).
TEST(ExtiModel, APendingBitClearsWhenItsEdgeSelectionChanges) {
  struct Case {
    const char* what;
    uint32_t address, value;
    bool stillPending;
  };
  const Case cases[] = {
      {"rising edge deselected", kExtiRtsr, 0u, false},
      {"falling edge added", kExtiFtsr, 1u << 4, false},
      {"the same rising selection written again", kExtiRtsr, 1u << 4, true},
      {"another line's edge selected", kExtiFtsr, 1u << 6, true},
      {"written 1 to clear", kExtiPr, 1u << 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareChip b;
    b.chip.busWrite(kRccApb2enr, 1u << 0);
    b.chip.busWrite(kExtiImr, 1u << 4);
    b.chip.busWrite(kExtiRtsr, 1u << 4);
    b.chip.busWrite(kExtiSwier, 1u << 4);
    ASSERT_EQ(b.chip.busRead(kExtiPr) & (1u << 4), 1u << 4);
    b.chip.busWrite(c.address, c.value);
    EXPECT_EQ((b.chip.busRead(kExtiPr) & (1u << 4)) != 0u, c.stillPending);
  }
}

// This chip's timer clock: PCLK when the APB prescaler is 1, otherwise
// twice PCLK. HCLK is the 8 MHz HSI here. A running counter counts at the
// clock it gets: a prescaler set while it runs changes its pace as well.
TEST(TimerModel, Tim2RunsAtTwicePclkWhenTheApbPrescalerIsNotOne) {
  struct Case {
    uint32_t ppre;  // CFGR PPRE field
    uint32_t timerHz;
  };
  const Case cases[] = {{0u, 8000000u}, {4u, 8000000u}, {5u, 4000000u}, {6u, 2000000u}, {7u, 1000000u}};
  for (const bool whileRunning : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "PPRE " << c.ppre << (whileRunning ? ", set while running" : ""));
      BareChip b;
      b.chip.busWrite(kRccApb1enr, 1u << 0);
      if (!whileRunning) b.chip.busWrite(kRccCfgr, c.ppre << 8);
      b.chip.busWrite(kTim2Psc, 0u);
      b.chip.busWrite(kTim2Arr, 999u);
      b.chip.busWrite(kTim2Cr1, 1u);
      if (whileRunning) {
        ASSERT_EQ(b.chip.tim2().periodNs(), 1000ull * kSecond / 8000000u);
        b.chip.busWrite(kRccCfgr, c.ppre << 8);
      }
      EXPECT_EQ(b.chip.tim2().periodNs(), 1000ull * kSecond / c.timerHz);
    }
  }
}

}  // namespace
