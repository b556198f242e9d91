#include "SensorBus.h"

#include "core/BusSequence.h"

I2C_HandleTypeDef hi2c_Bus_B = {};

HAL_StatusTypeDef SensorRegWrite(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout) {
  BeginBusSequence();
  const HAL_StatusTypeDef s = HAL_I2C_Mem_Write(&hi2c_Bus_B, device, reg, I2C_MEMADD_SIZE_8BIT, data, length, timeout);
  EndBusSequence();
  return s;
}

HAL_StatusTypeDef SensorRegRead(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout) {
  BeginBusSequence();
  const HAL_StatusTypeDef s = HAL_I2C_Mem_Read(&hi2c_Bus_B, device, reg, I2C_MEMADD_SIZE_8BIT, data, length, timeout);
  EndBusSequence();
  return s;
}

HAL_StatusTypeDef SensorTransmit(uint8_t device, uint8_t* data, uint16_t length, uint32_t timeout) {
  BeginBusSequence();
  const HAL_StatusTypeDef s = HAL_I2C_Master_Transmit(&hi2c_Bus_B, device, data, length, timeout);
  EndBusSequence();
  return s;
}

volatile uint8_t SensorSetupBusHeld = 0u;

namespace {

// A time-out (no START could be made) or a bus that stays busy: a part holds
// the bus, and the next transfer would wait just as long.
template <typename Transfer>
HAL_StatusTypeDef SetupTransfer(Transfer transfer) {
  if (SensorSetupBusHeld) return HAL_TIMEOUT;
  const HAL_StatusTypeDef s = transfer();
  if (s == HAL_TIMEOUT || s == HAL_BUSY) SensorSetupBusHeld = 1u;
  return s;
}

}  // namespace

void SensorSetupBegin(void) { SensorSetupBusHeld = 0u; }

HAL_StatusTypeDef SensorSetupRegWrite(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout) {
  return SetupTransfer([=] { return SensorRegWrite(device, reg, data, length, timeout); });
}

HAL_StatusTypeDef SensorSetupRegRead(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout) {
  return SetupTransfer([=] { return SensorRegRead(device, reg, data, length, timeout); });
}

HAL_StatusTypeDef SensorSetupTransmit(uint8_t device, uint8_t* data, uint16_t length, uint32_t timeout) {
  return SetupTransfer([=] { return SensorTransmit(device, data, length, timeout); });
}
