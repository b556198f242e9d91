// Transfers on the sensor bus (I2C2 in master use, handle hi2c_Bus_B) with
// 8-bit register addresses; results are the platform status (HAL_OK = 0).
// The host-reset pin interrupt sets the fan speed on this bus too: a
// transfer of the main loop runs as a bus sequence (core/BusSequence), during
// which a host-reset edge waits and is served when the sequence ends, so the
// interrupt's transfer comes before or after it, never inside.
#pragma once
#include <stdint.h>

#include "hal_i2c.h"

extern I2C_HandleTypeDef hi2c_Bus_B;  // I2C2: sensor bus (master)

constexpr uint32_t kSensorWriteTimeoutMs = 100u;
constexpr uint32_t kSensorReadTimeoutMs = 250u;

HAL_StatusTypeDef SensorRegWrite(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout);
HAL_StatusTypeDef SensorRegRead(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout);
HAL_StatusTypeDef SensorTransmit(uint8_t device, uint8_t* data, uint16_t length, uint32_t timeout);

// The transfers of a set-up (the monitors', the fan controller's, the power
// monitors'), which the start-up and a re-initialisation run one after the
// other before the main loop refreshes the independent watchdog again. A
// part that holds SDA low keeps every master from starting a transfer, so
// each one would wait out its whole time-out: the fan controller's ready
// poll alone would block for 100 x 250 ms. The first set-up transfer that
// times out (or finds the bus busy) marks the bus as held, and the set-up's
// further transfers fail at once without touching the bus. A part that does
// not acknowledge fails quickly and marks nothing.
// SensorSetupBegin starts a set-up with the bus taken as free.
extern volatile uint8_t SensorSetupBusHeld;
void SensorSetupBegin(void);
HAL_StatusTypeDef SensorSetupRegWrite(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout);
HAL_StatusTypeDef SensorSetupRegRead(uint8_t device, uint8_t reg, uint8_t* data, uint16_t length, uint32_t timeout);
HAL_StatusTypeDef SensorSetupTransmit(uint8_t device, uint8_t* data, uint16_t length, uint32_t timeout);
