#include "core/RestartReason.h"

#include "I2CBB.h"

constexpr uint8_t kEeRestartReasonAddress = 0xFF;

void StoreRestartReason(uint8_t code) {
  (void)WriteI2CEE(kEepromBus, kEepromDevice, kEeRestartReasonAddress, 1u, code);
}

void StoreSetupFailureReason(uint8_t code) {
  InitBBI2C(kEepromBus);
  StoreRestartReason(code);
}
