// The tick's countdown on both machines: a table of timer states (each
// timer in turn at the most negative value, -2, -1, 0, 1, 2, 1000 and the
// largest value, with and without a received line waiting) through the host
// build's SysTick_Handler and through the chip image's (build/chip/
// supervisor.elf on an emulated Cortex-M0), each checked against what one
// tick must make of it: running timers one less, stopped and expired ones
// unchanged, the receiver check standing while a line waits, the millisecond
// and the second counts one on.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/Tick.h"
#include "handler_cycles_image.h"
#include "hal.h"
#include "mcu/chip.h"
#include "serial/Uart.h"

namespace {

// The timers in the order the tick counts them.
int32_t TickTimerTable_t::*const kTimers[] = {
    &TickTimerTable_t::SecureKey,   &TickTimerTable_t::VoltageRead,  &TickTimerTable_t::TempFanRead,
    &TickTimerTable_t::TempSend,    &TickTimerTable_t::Rgb,          &TickTimerTable_t::RgbTimeOut,
    &TickTimerTable_t::FanRprmRead, &TickTimerTable_t::I2CSecureKey, &TickTimerTable_t::I2CPlanedRebootReason,
    &TickTimerTable_t::MainWatchDogKernel, &TickTimerTable_t::UartRxCheck, &TickTimerTable_t::DebugSend,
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
      EXPECT_EQ(TickTimerTable.*kTimers[i], want[i]) << "timer " << i << " from " << c.timers[i] << ", line waits "
                                                     << c.lineWaits;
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
    image = std::make_unique<chipimage::ChipImage>(std::string(SOURCE_DIR) + "/build/chip/supervisor.elf", chip);
  } catch (const chipimage::Fault& e) {
    FAIL() << e.what() << " (the chip image is built by: cmake --build --preset chip)";
  }
  const uint32_t table = image->symbol("TickTimerTable");
  const uint32_t usedBuffer = image->symbol("SerialHost") + static_cast<uint32_t>(offsetof(SerialHostTypeDef, UsedBuffer));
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

}  // namespace
