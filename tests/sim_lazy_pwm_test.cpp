// A PWM output nobody watches edge by edge makes no event for its compare
// match: the port works out the pin from the match's time (and its place
// in the order of ties) whenever it is read, and the RGB LED measures its
// duty from the edges the port keeps. Everything seen from outside must be
// what the edge-by-edge timer gives: two chips run the same register writes,
// one with lazy outputs (the default) and one without, and their pins, the
// LED's colour and looks, pin histories and listeners started mid-period,
// EXTI pending bits and events at the same nanosecond as an edge are
// compared.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devices/rgb_led.h"
#include "mcu/chip.h"
#include "mcu/exti.h"
#include "mcu/gpio.h"
#include "mcu/tim.h"

namespace {

using sim::kMicro;
using sim::kMilli;
using sim::Nanos;

constexpr uint32_t kRccCr = 0x40021000u, kRccCfgr = 0x40021004u, kRccAhbEnr = 0x40021014u, kRccApb2Enr = 0x40021018u,
                   kRccApb1Enr = 0x4002101Cu, kFlashAcr = 0x40022000u;
constexpr uint32_t kGpioA = 0x48000000u, kModer = 0x00, kAfrl = 0x20;
constexpr uint32_t kTim2 = 0x40000000u, kCr1 = 0x00, kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20,
                   kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34;
constexpr uint32_t kExti = 0x40010400u, kRtsr = 0x08, kFtsr = 0x0C;

struct Look {
  Nanos time;
  uint32_t color;
  bool operator==(const Look& o) const { return time == o.time && color == o.color; }
};

// A chip with the RGB LED on PA1-PA3 (TIM2 channels 2-4, alternate function
// 2, lit while low), at 48 MHz as the firmware runs it.
struct LedChip {
  sim::Scheduler sched;
  sim::Chip chip{sched};
  sim::GpioPort& port = chip.port('A');
  sim::Timer& tim = chip.tim2();
  sim::RgbLed led{sched, port, 1, port, 2, port, 3};
  std::vector<Look> looks;

  explicit LedChip(bool lazy) {
    tim.setLazyOutputs(lazy);
    for (int ch = 2; ch <= 4; ++ch) tim.connectOutput(ch, port, ch - 1, 2);
    led.onChange = [this](Nanos t, uint32_t c) { looks.push_back({t, c}); };
    chip.busWrite(kFlashAcr, 0x11u);
    chip.busWrite(kRccCfgr, 10u << 18);
    chip.busWrite(kRccCr, chip.busRead(kRccCr) | (1u << 24));
    while ((chip.busRead(kRccCr) & (1u << 25)) == 0u) chip.spendCycles(100);
    chip.busWrite(kRccCfgr, (10u << 18) | 2u);
    chip.busWrite(kRccAhbEnr, chip.busRead(kRccAhbEnr) | (1u << 17));
    chip.busWrite(kRccApb1Enr, chip.busRead(kRccApb1Enr) | 1u);
    chip.busWrite(kRccApb2Enr, chip.busRead(kRccApb2Enr) | 1u);  // SYSCFG
    chip.busWrite(kGpioA + kModer, chip.busRead(kGpioA + kModer) | (2u << 2) | (2u << 4) | (2u << 6));
    chip.busWrite(kGpioA + kAfrl, (2u << 4) | (2u << 8) | (2u << 12));
  }
  void write(uint32_t offset, uint32_t value) { chip.busWrite(kTim2 + offset, value); }
  // PWM mode 1 with preload on channels 2-4, active low, the counter on.
  void start(uint32_t psc, uint32_t arr, const uint32_t ccr[3]) {
    write(kPsc, psc);
    write(kArr, arr);
    write(kCcmr1, (6u << 12) | (1u << 11));
    write(kCcmr2, (6u << 4) | (1u << 3) | (6u << 12) | (1u << 11));
    for (int i = 0; i < 3; ++i) write(kCcr1 + 4u * static_cast<uint32_t>(i + 1), ccr[i]);
    write(kCcer, 0x3330u);
    write(kEgr, 1u);
    write(kCr1, (1u << 7) | 1u);
  }
  void runTo(Nanos t) { sched.runUntil(t); }
  std::string pins() {
    std::string s;
    for (int pin = 1; pin <= 3; ++pin) s += port.level(pin) ? '1' : '0';
    return s + " idr " + std::to_string(port.read(0x10) & 0xEu);
  }
  std::string edges() {
    std::string s;
    for (int pin = 1; pin <= 3; ++pin) {
      const sim::GpioPort::Edges e = port.lastEdges(pin);
      s += std::to_string(e.count) + ":" + std::to_string(e.at[0]) + "," + std::to_string(e.at[1]) + "," +
           std::to_string(e.at[2]) + " ";
    }
    return s;
  }
};

// Both chips to time t, stepping through it in `step`s, the outside view
// compared at every step.
void RunBoth(LedChip& lazy, LedChip& ref, Nanos t, Nanos step, const std::string& what) {
  for (Nanos at = lazy.sched.now() + step; at <= t; at += step) {
    lazy.runTo(at);
    ref.runTo(at);
    ASSERT_EQ(lazy.pins(), ref.pins()) << what << " at " << at;
    ASSERT_EQ(lazy.edges(), ref.edges()) << what << " at " << at;
    ASSERT_EQ(lazy.led.color(), ref.led.color()) << what << " at " << at;
  }
  ASSERT_EQ(lazy.looks, ref.looks) << what;
}

struct DutyCase {
  const char* name;
  uint32_t psc, arr;
  uint32_t ccr[3];
};

// 1 kHz from a 16 MHz count (the firmware's), and a count of 20.8 ns
// ticks whose edges fall between nanoseconds; 0 % and 100 % stay steady.
const DutyCase kDuties[] = {
    {"dark and full", 2, 15999, {0, 16000, 0}},       {"one count", 2, 15999, {1, 15999, 8000}},
    {"mixed", 2, 15999, {4000, 12000, 15999}},        {"fractional ticks", 0, 47999, {17, 24001, 47998}},
    {"beyond the period", 0, 9999, {10001, 5000, 0}},
};

TEST(LazyPwm, PinsEdgesAndColoursAgreeWithTheEdgeByEdgeTimer) {
  for (const DutyCase& c : kDuties) {
    LedChip lazy(true), ref(false);
    lazy.start(c.psc, c.arr, c.ccr);
    ref.start(c.psc, c.arr, c.ccr);
    RunBoth(lazy, ref, lazy.sched.now() + 12 * kMilli, 37 * kMicro, c.name);
    // A duty change mid-period, with preload (from the next update) and
    // without (at once).
    lazy.write(kCcr1 + 8, c.ccr[0] / 2 + 3);
    ref.write(kCcr1 + 8, c.ccr[0] / 2 + 3);
    RunBoth(lazy, ref, lazy.sched.now() + 6 * kMilli + 300 * kMicro, 29 * kMicro, c.name);
    lazy.write(kCcmr1, 6u << 12);
    ref.write(kCcmr1, 6u << 12);
    lazy.write(kCcr1 + 4, c.arr / 3);
    ref.write(kCcr1 + 4, c.arr / 3);
    RunBoth(lazy, ref, lazy.sched.now() + 9 * kMilli, 41 * kMicro, c.name);
    // The counter stopped mid-period, then on again.
    lazy.write(kCr1, 1u << 7);
    ref.write(kCr1, 1u << 7);
    RunBoth(lazy, ref, lazy.sched.now() + 700 * kMicro, 53 * kMicro, c.name);
    lazy.write(kCr1, (1u << 7) | 1u);
    ref.write(kCr1, (1u << 7) | 1u);
    RunBoth(lazy, ref, lazy.sched.now() + 30 * kMilli, 97 * kMicro, c.name);
  }
}

TEST(LazyPwm, TogglingOutputsMakeNoEventsWhileNobodyWatches) {
  LedChip lazy(true);
  const uint32_t ccr[3] = {4000, 0, 16000};
  lazy.start(2, 15999, ccr);
  lazy.runTo(lazy.sched.now() + 5 * kMilli);
  EXPECT_TRUE(lazy.tim.outputLazy(2)) << "red toggles and nobody watches it edge by edge";
  EXPECT_FALSE(lazy.tim.outputLazy(3)) << "green is steady";
  // The LED's looks are due all the time the red pin toggles.
  lazy.runTo(lazy.sched.now() + 50 * kMilli);
  EXPECT_TRUE(lazy.tim.outputLazy(2));
}

// A history or a listener started anywhere in a period, also at the very
// nanosecond of an edge, records what the edge-by-edge timer makes from
// there on.
TEST(LazyPwm, HistoriesAndListenersStartedMidPeriodAgree) {
  const uint32_t ccr[3] = {4000, 11111, 15000};
  LedChip probe(false);
  probe.start(2, 15999, ccr);
  probe.port.recordHistory(1);
  probe.runTo(probe.sched.now() + 3 * kMilli);
  const auto& h = probe.port.history(1);
  ASSERT_GE(h.size(), 4u);
  const Nanos edge = h[h.size() - 1].first;  // the period is exactly 1 ms: this edge again every ms
  const Nanos starts[] = {edge + 5 * kMilli - 1, edge + 5 * kMilli, edge + 5 * kMilli + 1, edge + 5 * kMilli + 333};
  for (Nanos at : starts) {
    LedChip lazy(true), ref(false);
    lazy.start(2, 15999, ccr);
    ref.start(2, 15999, ccr);
    lazy.runTo(at);
    ref.runTo(at);
    ASSERT_TRUE(lazy.tim.outputLazy(2));
    std::vector<std::pair<Nanos, bool>> heard[2];
    for (int i = 0; i < 2; ++i) {
      LedChip& c = i == 0 ? lazy : ref;
      c.port.recordHistory(1);
      c.port.addListener(2, [&c, &heard, i](bool level) { heard[i].emplace_back(c.sched.now(), level); });
    }
    EXPECT_FALSE(lazy.tim.outputLazy(2)) << "watched from here on";
    RunBoth(lazy, ref, at + 4 * kMilli, 61 * kMicro, "watched from " + std::to_string(at));
    EXPECT_EQ(lazy.port.history(1), ref.port.history(1)) << at;
    EXPECT_EQ(heard[0], heard[1]) << at;
    EXPECT_GE(heard[1].size(), 6u);
  }
}

// Events at the nanosecond of an edge see the level before it when they
// were queued before the timer took the edge's place (at the period
// start), and the level after it when queued later, as with an event for
// the edge itself; a pin interrupt line enabled mid-period pends on the
// same edges.
TEST(LazyPwm, EventsAtTheEdgesNanosecondAndPinInterruptsAgree) {
  const uint32_t ccr[3] = {4000, 8000, 0};
  LedChip probe(false);
  probe.start(2, 15999, ccr);
  probe.port.recordHistory(1);
  probe.runTo(probe.sched.now() + 2 * kMilli + 10 * kMicro);
  // The last period start (the pin goes low: lit) and the match before it.
  const auto& h = probe.port.history(1);
  ASSERT_GE(h.size(), 3u);
  ASSERT_FALSE(h.back().second);
  const Nanos start = h.back().first, match = h[h.size() - 2].first + kMilli;  // the period is exactly 1 ms
  LedChip lazy(true), ref(false);
  lazy.start(2, 15999, ccr);
  ref.start(2, 15999, ccr);
  std::string seen[2];
  for (int i = 0; i < 2; ++i) {
    LedChip& c = i == 0 ? lazy : ref;
    // Queued before the period start at start + 3 ms takes the edges'
    // places, and after it.
    for (const char* when : {"early ", "late "}) {
      c.runTo(when[0] == 'e' ? start + 3 * kMilli - 50 * kMicro : start + 3 * kMilli + 10 * kMicro);
      for (Nanos t : {match + 3 * kMilli, start + 4 * kMilli}) {
        c.sched.at(t, [&c, &seen, i, when] { seen[i] += std::string(when) + (c.port.level(1) ? '1' : '0') + " "; });
      }
    }
  }
  RunBoth(lazy, ref, start + 6 * kMilli, 13 * kMicro, "probes");
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], "early 0 late 1 early 1 late 0 ") << "the probes meet the edges";
  // PA1 and PA2 pend EXTI lines 1 and 2 (port A is the reset selection).
  for (LedChip* c : {&lazy, &ref}) {
    c->chip.busWrite(kExti + kRtsr, 1u << 1);
    c->chip.busWrite(kExti + kFtsr, 1u << 2);
  }
  EXPECT_FALSE(lazy.tim.outputLazy(2));
  EXPECT_FALSE(lazy.tim.outputLazy(3));
  for (int step = 0; step < 40; ++step) {
    RunBoth(lazy, ref, lazy.sched.now() + 71 * kMicro, 71 * kMicro, "interrupts");
    ASSERT_EQ(lazy.chip.exti().pending(), ref.chip.exti().pending()) << step;
    for (LedChip* c : {&lazy, &ref}) c->chip.busWrite(kExti + 0x14, 0x6u);  // cleared by writing 1
  }
}

}  // namespace
