// The tick's countdown on both machines: a table of timer states (each
// timer in turn at the most negative value, -2, -1, 0, 1, 2, 1000 and the
// largest value, with and without a received line waiting) through the host
// build's SysTick_Handler and through the chip image's (build/chip/
// supervisor.elf on an emulated Cortex-M0), each checked against what one
// tick must make of it: running timers one less, stopped and expired ones
// unchanged, the receiver check standing while a line waits, the millisecond
// and the second counts one on. A second table runs the second's and the
// minute's rollovers the same way: LD14 following the seconds, the uptime
// stopping at 255, the temperature episode counters counting while active.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/Tick.h"
#include "hal.h"
#include "handler_cycles_image.h"
#include "mcu/chip.h"
#include "serial/Uart.h"

namespace {

// The timers in the order the tick counts them.
int32_t TickTimerTable_t::*const kTimers[] = {
    &TickTimerTable_t::SecureKey,          &TickTimerTable_t::VoltageRead,  &TickTimerTable_t::TempFanRead,
    &TickTimerTable_t::TempSend,           &TickTimerTable_t::Rgb,          &TickTimerTable_t::RgbTimeOut,
    &TickTimerTable_t::FanRprmRead,        &TickTimerTable_t::I2CSecureKey, &TickTimerTable_t::I2CPlanedRebootReason,
    &TickTimerTable_t::MainWatchDogKernel, &TickTimerTable_t::UartRxCheck,  &TickTimerTable_t::DebugSend,
    &TickTimerTable_t::IWDGRefresh,
};
constexpr size_t kTimerCount = sizeof kTimers / sizeof kTimers[0];
const int32_t kValues[] = {INT32_MIN, -2, -1, 0, 1, 2, 1000, INT32_MAX};
constexpr size_t kValueCount = sizeof kValues / sizeof kValues[0];

// Every field of the table is a fixed-width integer: the same layout on both machines.
static_assert(sizeof(TickTimerTable_t) == 56 && offsetof(TickTimerTable_t, SecTick) == 52);

struct Case {
  std::vector<int32_t> timers;
  bool lineWaits;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (size_t shift = 0; shift < kValueCount; ++shift) {
    for (bool waits : {false, true}) {
      Case c{{}, waits};
      for (size_t i = 0; i < kTimerCount; ++i) c.timers.push_back(kValues[(i + shift) % kValueCount]);
      cases.push_back(c);
    }
  }
  return cases;
}

std::vector<int32_t> Expected(const Case& c) {
  std::vector<int32_t> out = c.timers;
  for (size_t i = 0; i < kTimerCount; ++i) {
    const bool stands = kTimers[i] == &TickTimerTable_t::UartRxCheck && c.lineWaits;
    if (out[i] > 0 && !stands) out[i] = out[i] - 1;
  }
  return out;
}

size_t OffsetOf(int32_t TickTimerTable_t::*member) {
  return static_cast<size_t>(reinterpret_cast<const char*>(&(TickTimerTable.*member)) -
                             reinterpret_cast<const char*>(&TickTimerTable));
}

constexpr uint16_t kSecondBefore = 10;  // no second rolls over: the tick writes no register

TEST(TickCountdown, HostBuildCountsEveryTimerOfTheTable) {
  for (const Case& c : Cases()) {
    for (size_t i = 0; i < kTimerCount; ++i) TickTimerTable.*kTimers[i] = c.timers[i];
    TickTimerTable.SecTick = kSecondBefore;
    SerialHost.UsedBuffer = c.lineWaits ? 1u : 0u;
    const uint32_t ms = uwTick;
    SysTick_Handler();
    const std::vector<int32_t> want = Expected(c);
    for (size_t i = 0; i < kTimerCount; ++i) {
      EXPECT_EQ(TickTimerTable.*kTimers[i], want[i])
          << "timer " << i << " from " << c.timers[i] << ", line waits " << c.lineWaits;
    }
    EXPECT_EQ(TickTimerTable.SecTick, kSecondBefore + 1);
    EXPECT_EQ(uwTick, ms + 1u);
  }
  SerialHost.UsedBuffer = 0;
}

TEST(TickCountdown, ChipImageCountsEveryTimerOfTheTable) {
  sim::Scheduler sched;
  sim::Chip chip{sched};
  std::unique_ptr<chipimage::ChipImage> image;
  try {
    image = std::make_unique<chipimage::ChipImage>(boardtest::BuiltChipImage(), chip);
  } catch (const chipimage::Fault& e) {
    FAIL() << e.what() << " (the chip image is built by: cmake --build --preset chip)";
  }
  const uint32_t table = image->symbol("TickTimerTable");
  const uint32_t usedBuffer =
      image->symbol("SerialHost") + static_cast<uint32_t>(offsetof(SerialHostTypeDef, UsedBuffer));
  const uint32_t ticks = image->symbol("uwTick");
  for (const Case& c : Cases()) {
    for (size_t i = 0; i < kTimerCount; ++i) {
      image->write32(table + static_cast<uint32_t>(OffsetOf(kTimers[i])), static_cast<uint32_t>(c.timers[i]));
    }
    image->write16(table + offsetof(TickTimerTable_t, SecTick), kSecondBefore);
    image->write8(usedBuffer, c.lineWaits ? 1u : 0u);
    const uint32_t ms = image->read32(ticks);
    image->call("SysTick_Handler", {}, 10000);
    const std::vector<int32_t> want = Expected(c);
    for (size_t i = 0; i < kTimerCount; ++i) {
      EXPECT_EQ(static_cast<int32_t>(image->read32(table + static_cast<uint32_t>(OffsetOf(kTimers[i])))), want[i])
          << "timer " << i << " from " << c.timers[i] << ", line waits " << c.lineWaits;
    }
    EXPECT_EQ(image->read16(table + offsetof(TickTimerTable_t, SecTick)), kSecondBefore + 1);
    EXPECT_EQ(image->read32(ticks), ms + 1u);
  }
}

// ---- the second's and the minute's rollovers

constexpr uint32_t kGpiobOdr = 0x48000414u;
constexpr uint32_t kLd14 = 1u << 9;  // PB9, lit when low
constexpr uint32_t kRccAhbenr = 0x40021014u, kIopbEn = 1u << 18;

// The tick's counters before one tick and what it must leave.
struct Counts {
  uint16_t sec;
  uint8_t tog, minute, uptime;
  bool overActive, normalActive;
  uint16_t over, normal;
};
struct RolloverCase {
  const char* name;
  Counts before, after;
  bool lit;  // LD14 after the tick (only where the second rolls over)
};

const RolloverCase kRollovers[] = {
    {"second 998, no rollover", {998, 4, 10, 3, true, true, 7, 2}, {999, 4, 10, 3, true, true, 7, 2}, false},
    {"second 0", {0, 4, 10, 3, false, false, 0, 0}, {1, 4, 10, 3, false, false, 0, 0}, false},
    {"an odd second lights LD14", {999, 0, 10, 3, true, true, 7, 2}, {0, 1, 11, 3, true, true, 7, 2}, true},
    {"an even second darkens it", {999, 1, 10, 3, false, false, 0, 0}, {0, 2, 11, 3, false, false, 0, 0}, false},
    {"seconds wrap at 255", {999, 255, 0, 3, false, false, 0, 0}, {0, 0, 1, 3, false, false, 0, 0}, false},
    {"minute, both episodes counted", {999, 6, 59, 3, true, true, 7, 2}, {0, 7, 0, 4, true, true, 8, 3}, true},
    {"minute, no episode", {999, 6, 59, 3, false, false, 7, 2}, {0, 7, 0, 4, false, false, 7, 2}, true},
    {"minute, uptime stays at 255", {999, 6, 59, 255, false, true, 7, 2}, {0, 7, 0, 255, false, true, 7, 3}, true},
};
constexpr int32_t kRunning = 5;

// Both machines' tick counters, read and written the same way.
struct Machine {
  virtual ~Machine() = default;
  virtual void set(const Counts& c) = 0;
  virtual Counts get() = 0;
  virtual void setTimers(int32_t v) = 0;
  virtual std::vector<int32_t> timers() = 0;
  virtual void tick() = 0;
  virtual uint32_t ld14Odr() = 0;
};

struct HostMachine : Machine {
  sim::Scheduler sched;
  sim::Chip chip{sched};
  HostMachine() {
    chip.makeActive();
    chip.busWrite(kRccAhbenr, chip.busRead(kRccAhbenr) | kIopbEn);  // the port's clock, as InitLeds leaves it
  }
  void set(const Counts& c) override {
    TickTimerTable.SecTick = c.sec;
    TickTimerTable.Tog = c.tog;
    MinuteTick = c.minute;
    SystemUpTimer = c.uptime;
    OvertempTimerActive = c.overActive;
    NormalTempTimerActive = c.normalActive;
    OvertempTimer = c.over;
    NormalTempTimer = c.normal;
  }
  Counts get() override {
    return {TickTimerTable.SecTick,   TickTimerTable.Tog,         MinuteTick,    SystemUpTimer,
            OvertempTimerActive != 0, NormalTempTimerActive != 0, OvertempTimer, NormalTempTimer};
  }
  void setTimers(int32_t v) override {
    for (auto m : kTimers) TickTimerTable.*m = v;
    SerialHost.UsedBuffer = 0;
  }
  std::vector<int32_t> timers() override {
    std::vector<int32_t> out;
    for (auto m : kTimers) out.push_back(TickTimerTable.*m);
    return out;
  }
  void tick() override { SysTick_Handler(); }
  uint32_t ld14Odr() override { return chip.busRead(kGpiobOdr) & kLd14; }
};

struct ChipMachine : Machine {
  sim::Scheduler sched;
  sim::Chip chip{sched};
  chipimage::ChipImage image;
  uint32_t table;
  ChipMachine() : image(boardtest::BuiltChipImage(), chip), table(image.symbol("TickTimerTable")) {
    chip.busWrite(kRccAhbenr, chip.busRead(kRccAhbenr) | kIopbEn);
  }
  uint32_t at(const char* name) { return image.symbol(name); }
  void set(const Counts& c) override {
    image.write16(table + offsetof(TickTimerTable_t, SecTick), c.sec);
    image.write8(table + offsetof(TickTimerTable_t, Tog), c.tog);
    image.write8(at("MinuteTick"), c.minute);
    image.write8(at("SystemUpTimer"), c.uptime);
    image.write8(at("OvertempTimerActive"), c.overActive);
    image.write8(at("NormalTempTimerActive"), c.normalActive);
    image.write16(at("OvertempTimer"), c.over);
    image.write16(at("NormalTempTimer"), c.normal);
  }
  Counts get() override {
    return {image.read16(table + offsetof(TickTimerTable_t, SecTick)),
            image.read8(table + offsetof(TickTimerTable_t, Tog)),
            image.read8(at("MinuteTick")),
            image.read8(at("SystemUpTimer")),
            image.read8(at("OvertempTimerActive")) != 0,
            image.read8(at("NormalTempTimerActive")) != 0,
            image.read16(at("OvertempTimer")),
            image.read16(at("NormalTempTimer"))};
  }
  void setTimers(int32_t v) override {
    for (auto m : kTimers) image.write32(table + static_cast<uint32_t>(OffsetOf(m)), static_cast<uint32_t>(v));
    image.write8(at("SerialHost") + static_cast<uint32_t>(offsetof(SerialHostTypeDef, UsedBuffer)), 0);
  }
  std::vector<int32_t> timers() override {
    std::vector<int32_t> out;
    for (auto m : kTimers)
      out.push_back(static_cast<int32_t>(image.read32(table + static_cast<uint32_t>(OffsetOf(m)))));
    return out;
  }
  void tick() override { image.call("SysTick_Handler", {}, 10000); }
  uint32_t ld14Odr() override { return chip.busRead(kGpiobOdr) & kLd14; }
};

void RunRollovers(Machine& m) {
  for (const RolloverCase& c : kRollovers) {
    m.setTimers(kRunning);
    m.set(c.before);
    const bool rolls = c.before.sec == 999;
    // The pin is left opposite to what the tick must make of it.
    const uint32_t odrBefore = m.ld14Odr();
    m.tick();
    const Counts got = m.get();
    EXPECT_EQ(got.sec, c.after.sec) << c.name;
    EXPECT_EQ(got.tog, c.after.tog) << c.name;
    EXPECT_EQ(got.minute, c.after.minute) << c.name;
    EXPECT_EQ(got.uptime, c.after.uptime) << c.name;
    EXPECT_EQ(got.overActive, c.after.overActive) << c.name;
    EXPECT_EQ(got.normalActive, c.after.normalActive) << c.name;
    EXPECT_EQ(got.over, c.after.over) << c.name;
    EXPECT_EQ(got.normal, c.after.normal) << c.name;
    if (rolls) {
      EXPECT_EQ(m.ld14Odr(), c.lit ? 0u : kLd14) << c.name << ": LD14";
    } else {
      EXPECT_EQ(m.ld14Odr(), odrBefore) << c.name << ": LD14 changed without a rollover";
    }
    EXPECT_EQ(m.timers(), std::vector<int32_t>(kTimerCount, kRunning - 1)) << c.name << ": the timers";
  }
}

TEST(TickRollover, HostBuildRollsOverSecondsAndMinutes) {
  HostMachine m;
  RunRollovers(m);
}

TEST(TickRollover, ChipImageRollsOverSecondsAndMinutes) {
  std::unique_ptr<ChipMachine> m;
  try {
    m = std::make_unique<ChipMachine>();
  } catch (const chipimage::Fault& e) {
    FAIL() << e.what() << " (the chip image is built by: cmake --build --preset chip)";
  }
  RunRollovers(*m);
}

}  // namespace
