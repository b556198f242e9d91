#include "SensorBus.h"

#include "hostif/I2C.h"
#include "store/I2CBB.h"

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
