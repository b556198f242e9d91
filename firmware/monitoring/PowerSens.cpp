#include "PowerSens.h"

#include <stdio.h>

#include "SensorBus.h"
#include "core/Tick.h"
#include "hostif/I2C.h"
#include "serial/Uart.h"

const uint8_t PowerSensorAddress[kPowerSensorCount] = {0x80, 0x82, 0x88};
const float PowerSensorScale[kPowerSensorCount] = {0.84210527f, 0.71304345f, 0.47777778f};

namespace {
struct RegWord {
  uint8_t reg;
  uint16_t value;
};
const RegWord kConfig[] = {{0x00, 0x44DF}, {0x05, 0x0400}, {0x06, 0x0000}, {0x07, 0x0000}};
}  // namespace

uint8_t InitPowerSensors_QM7305(void) {
  uint8_t ok = 1u;
  SensorSetupBegin();
  for (uint8_t device : PowerSensorAddress) {
    for (const RegWord& w : kConfig) {
      uint8_t bytes[3] = {w.reg, static_cast<uint8_t>(w.value >> 8), static_cast<uint8_t>(w.value)};
      if (SensorSetupTransmit(device, bytes, 3u, kSensorWriteTimeoutMs) != HAL_OK) ok = 0u;
    }
  }
  return ok;
}

HAL_StatusTypeDef ReadI2C16Bit(uint8_t device, uint8_t reg, uint16_t* value) {
  uint8_t bytes[2] = {0, 0};
  const HAL_StatusTypeDef s = SensorRegRead(device, reg, bytes, 2u, kSensorReadTimeoutMs);
  if (s != HAL_OK) {
    *value = 0u;
    (void)MX_I2C_Init(&hi2c_Bus_B, I2C2);  // clears a hung bus
    return s;
  }
  *value = static_cast<uint16_t>(bytes[0] * 256u + bytes[1]);
  return s;
}

void ReadPowerSens(void) {
  (void)SendStrToRs232("Power");
  for (int k = 0; k < kPowerSensorCount; ++k) {
    uint16_t a = 0, b = 0, c = 0;
    const uint8_t device = PowerSensorAddress[k];
    if (ReadI2C16Bit(device, 1u, &a) != HAL_OK || ReadI2C16Bit(device, 3u, &b) != HAL_OK ||
        ReadI2C16Bit(device, 5u, &c) != HAL_OK) {
      // The line stays open and the timer stays expired: the report starts
      // again on the next pass, on the bus set up afresh, until the devices
      // answer.
      return;
    }
    const float volts = static_cast<float>(25u * b);
    const uint16_t first = static_cast<uint16_t>(static_cast<uint32_t>(volts));
    const uint16_t second = static_cast<uint16_t>((static_cast<uint32_t>(a) * c) >> 11);
    const uint16_t third = static_cast<uint16_t>(static_cast<uint32_t>(volts * PowerSensorScale[k]));
    char buffer[50];
    snprintf(buffer, sizeof buffer, " %u %u %u", static_cast<unsigned>(first), static_cast<unsigned>(second),
             static_cast<unsigned>(third));
    (void)SendStrToRs232(buffer);
  }
  (void)SendStrToRs232("\n");
  VoltageReadTimer = VoltageReadTimerCycTime;
}
