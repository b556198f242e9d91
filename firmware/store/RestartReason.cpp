#include "RestartReason.h"

#include "I2CBB.h"

uint16_t EEDebugInfo = 0;

void StoreRestartReason(uint8_t code) { (void)WriteI2CEE(kEepromBus, kEepromDevice, EeRestartReason, 1u, code); }

void StoreSetupFailureReason(uint8_t code) {
  InitBBI2C(kEepromBus);
  StoreRestartReason(code);
}
