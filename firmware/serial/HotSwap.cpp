// Hot-swap controller access: boot information, configuration registers,
// register table. Keeps no state; each access is one attempt.
#include "HotSwap.h"

#include <stdio.h>

#include "Uart.h"
#include "hostif/I2C.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"

namespace {
constexpr uint8_t kStatusRegister = 0x1E;
constexpr uint8_t kConfigRegisterA = 0x20;
constexpr uint8_t kConfigRegisterB = 0x31;
constexpr uint16_t kConfigValueA = 0xDF;
constexpr uint16_t kConfigValueB = 0x16;
constexpr uint8_t kMapRegisters = 0x50;

struct BootInfo {
  uint8_t bit;
  uint8_t resetCause;
  uint16_t logValue;
};
// Tested in this order; the first set bit counts.
constexpr BootInfo kBootInfo[] = {{0x01u, 0x41u, 2u}, {0x02u, 0x42u, 3u}, {0x04u, 0x40u, 4u}};

uint8_t ReadRegister(uint8_t reg, uint16_t* value) { return ReadI2CEE(kHotSwapBus, kHotSwapDevice, reg, 1u, value); }

void ReadBackLine(const char* label, uint8_t reg) {
  (void)SendStrToRs232(label);
  uint16_t value = 0;
  if (ReadRegister(reg, &value) == 0u) {
    SendHexValToRs232Host(value, 0u);
  } else {
    (void)SendStrToRs232("NoAck\n");
  }
  (void)SendStrToRs232("\n");
}
}  // namespace

void GetHotSwapBootInfo(void) {
  SetVirtualEEPromData(RegResetCause, 0u);
  uint16_t status = 0;
  if (ReadRegister(kStatusRegister, &status) != 0u) return;
  for (const BootInfo& info : kBootInfo) {
    if ((status & info.bit) != 0u) {
      SetVirtualEEPromData(RegResetCause, info.resetCause);
      CreateLogEntry(kLogStart, info.logValue);
      return;
    }
  }
}

void ProgHotSwap(void) {
  if (WriteI2CEE(kHotSwapBus, kHotSwapDevice, kConfigRegisterA, 1u, kConfigValueA) != 0u ||
      WriteI2CEE(kHotSwapBus, kHotSwapDevice, kConfigRegisterB, 1u, kConfigValueB) != 0u) {
    (void)SendStrToRs232("Nack:\n");
    return;
  }
  (void)SendStrToRs232("done\n");
}

void ReadHotSwap(void) {
  ReadBackLine("Read (0x20) : ", kConfigRegisterA);
  ReadBackLine("Read (0x31) : ", kConfigRegisterB);
}

void ReadHotSwapMap(void) {
  (void)SendStrToRs232("\n\n    0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F\n");
  char buffer[30];
  for (uint8_t reg = 0; reg < kMapRegisters; ++reg) {
    if ((reg & 0x0Fu) == 0u) {
      snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned>(reg));
      (void)SendStrToRs232(buffer);
    }
    uint16_t value = 0;
    if (ReadRegister(reg, &value) == 0u) {
      snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned>(value & 0xFFu));
      (void)SendStrToRs232(buffer);
    } else {
      (void)SendStrToRs232("-- ");
    }
    if ((reg & 0x0Fu) == 0x0Fu) (void)SendStrToRs232("\n");
  }
}
