// Transfers on the sensor bus (I2C2 in master use, handle hi2c_Bus_B) with
// 8-bit register addresses; results are the platform status (HAL_OK = 0).
// The host-reset pin interrupt sets the fan speed on this bus too: a
// transfer of the main loop runs as a bus sequence (store/I2CBB), during
// which a host-reset edge waits and is served when the sequence ends, so the
// interrupt's transfer comes before or after it, never inside.
#pragma once
#include <stdint.h>

#include "hal_i2c.h"

constexpr uint32_t kSensorWriteTimeoutMs = 100u;
constexpr uint32_t kSensorReadTimeoutMs = 250u;

HAL_StatusTypeDef SensorRegWrite(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout);
HAL_StatusTypeDef SensorRegRead(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout);
HAL_StatusTypeDef SensorTransmit(uint8_t device, uint8_t* data, uint16_t length, uint32_t timeout);
