// The simulated Cortex-M0 exception model: priorities, nesting, PRIMASK and
// level-sensitive requests, as the firmware relies on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcu/chip.h"
#include "mcu/core_peripherals.h"

namespace {

std::vector<std::string> g_log;
sim::Chip* g_chip = nullptr;

constexpr int kIrqPin = 7;      // EXTI4_15, priority 3
constexpr int kIrqSlave = 23;   // I2C1, priority 0
constexpr int kIrqSerial = 27;  // USART1, priority 0

void SysTickHandler() { g_log.push_back("tick"); }
void SlaveHandler() {
  g_log.push_back("slave");
  g_chip->core().setIrqLine(kIrqSlave, false);  // the handler serves the request
}
void SerialHandler() {
  g_log.push_back("serial");
  g_chip->core().setIrqLine(kIrqSerial, false);
}
void PinHandler() {
  g_log.push_back("pin-in");
  // While the pin handler runs, more urgent requests arrive.
  g_chip->core().setExceptionPending(sim::kExceptionSysTick);
  g_chip->core().setIrqLine(kIrqSlave, true);
  g_chip->spendCycles(1);
  g_log.push_back("pin-out");
  g_chip->core().setIrqLine(kIrqPin, false);
}

class NvicModel : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    vectors.assign(48, nullptr);
    vectors[sim::kExceptionSysTick] = SysTickHandler;
    vectors[sim::kIrqBase + kIrqSlave] = SlaveHandler;
    vectors[sim::kIrqBase + kIrqSerial] = SerialHandler;
    vectors[sim::kIrqBase + kIrqPin] = PinHandler;
    chip.setFirmware({vectors.data(), 48, nullptr});
    g_chip = &chip;
    // Priorities as the firmware sets them: pin 3, everything else 0.
    chip.busWrite(0xE000E400u + 4, 3u << 30);  // IPR1 byte 3 = IRQ 7
    for (int irq : {kIrqPin, kIrqSlave, kIrqSerial}) chip.busWrite(0xE000E100u, 1u << irq);
  }
  sim::Scheduler sched;
  sim::Chip chip{sched};
  std::vector<void (*)(void)> vectors;
};

TEST_F(NvicModel, UrgentRequestsPreemptThePinHandlerButNotEachOther) {
  chip.core().setIrqLine(kIrqPin, true);
  chip.deliverInterrupts();
  EXPECT_EQ(g_log, (std::vector<std::string>{"pin-in", "tick", "slave", "pin-out"}));

  g_log.clear();
  chip.core().setIrqLine(kIrqSerial, true);
  chip.core().setIrqLine(kIrqSlave, true);
  chip.core().setExceptionPending(sim::kExceptionSysTick);
  chip.deliverInterrupts();
  // Same priority: one after the other, lower exception number first.
  EXPECT_EQ(g_log, (std::vector<std::string>{"tick", "slave", "serial"}));
}

TEST_F(NvicModel, PrimaskHoldsRequestsUntilUnmasked) {
  chip.setPrimask(true);
  chip.core().setIrqLine(kIrqSerial, true);
  chip.deliverInterrupts();
  EXPECT_TRUE(g_log.empty());
  chip.setPrimask(false);
  EXPECT_EQ(g_log, (std::vector<std::string>{"serial"}));
}

TEST_F(NvicModel, DisabledInterruptStaysPendingUntilEnabled) {
  chip.busWrite(0xE000E180u, 1u << kIrqSerial);  // ICER
  chip.core().setIrqLine(kIrqSerial, true);
  chip.deliverInterrupts();
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(chip.core().irqPending(kIrqSerial));
  chip.busWrite(0xE000E100u, 1u << kIrqSerial);  // ISER: taken right after the write
  EXPECT_EQ(g_log, (std::vector<std::string>{"serial"}));
}

TEST_F(NvicModel, LevelStillAssertedAfterTheHandlerPendsAgain) {
  vectors[sim::kIrqBase + kIrqSerial] = [] {
    g_log.push_back("serial");
    if (g_log.size() == 3) g_chip->core().setIrqLine(kIrqSerial, false);  // served on the third entry
  };
  chip.setFirmware({vectors.data(), 48, nullptr});
  chip.core().setIrqLine(kIrqSerial, true);
  chip.deliverInterrupts();
  EXPECT_EQ(g_log.size(), 3u);
}

}  // namespace
