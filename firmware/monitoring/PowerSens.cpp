#include "PowerSens.h"

#include <stdio.h>

#include "SensorBus.h"
#include "core/Timers.h"
#include "hostif/I2C.h"
#include "serial/Uart.h"

const uint8_t PowerSensorAddress[kPowerSensorCount] = {0x80, 0x82, 0x88};

namespace {
// A single precision scale factor as mantissa / 2^shift, the mantissa of 24
// significant bits; taken from the factor by the compiler.
struct ScaleFactor {
  uint32_t mantissa;
  uint8_t shift;
};
constexpr ScaleFactor Exactly(float factor) {  // a factor below 1
  uint8_t shift = 0;
  while (factor < 8388608.0f) {  // 2^23
    factor *= 2.0f;
    ++shift;
  }
  return {static_cast<uint32_t>(factor), shift};
}
constexpr ScaleFactor kPowerSensorScale[kPowerSensorCount] = {Exactly(0.84210527f), Exactly(0.71304345f),
                                                              Exactly(0.47777778f)};

// x (below 2^55) rounded to 24 significant bits, to nearest with ties to
// even: what a single precision product keeps of the exact one.
uint64_t ToSingleSignificance(uint64_t x) {
  unsigned dropped = 0;  // the bits below the 24 kept: as many as x has above bit 23
  for (uint32_t above = static_cast<uint32_t>(x >> 24); above != 0u; above >>= 1) ++dropped;
  if (dropped == 0u) return x;
  const uint32_t unit = 1u << dropped;
  const uint32_t rest = static_cast<uint32_t>(x) & (unit - 1u);
  uint64_t kept = x - rest;
  if (rest > unit / 2u || (rest == unit / 2u && (static_cast<uint32_t>(x) & unit) != 0u)) kept += unit;
  return kept;
}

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
    const uint16_t first = static_cast<uint16_t>(25u * b);  // below 2^24: exact in single precision too
    const uint16_t second = static_cast<uint16_t>((static_cast<uint32_t>(a) * c) >> 11);
    const uint16_t third = PowerSensScaledValue(static_cast<uint8_t>(k), b);
    char buffer[50];
    snprintf(buffer, sizeof buffer, " %u %u %u", static_cast<unsigned>(first), static_cast<unsigned>(second),
             static_cast<unsigned>(third));
    (void)SendStrToRs232(buffer);
  }
  (void)SendStrToRs232("\n");
  VoltageReadTimer = VoltageReadTimerCycTime;
}

uint16_t PowerSensScaledValue(uint8_t k, uint16_t b) {
  // 25 x b is below 2^21 and exact in single precision; the exact product
  // with the factor is below 2^45 in units of 2^-shift.
  if (k >= kPowerSensorCount) return 0u;
  const ScaleFactor& f = kPowerSensorScale[k];
  const uint64_t product = ToSingleSignificance(static_cast<uint64_t>(25u * b) * f.mantissa);
  return static_cast<uint16_t>(static_cast<uint32_t>(product >> 24) >> (f.shift - 24u));
}
