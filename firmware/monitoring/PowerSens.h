// The three power monitors on the sensor bus (0x80, 0x82, 0x88, one per
// supply rail): their configuration on request and the periodic serial
// report "Power" with three numbers per monitor.
#pragma once
#include <stdint.h>

#include "hal.h"

constexpr int kPowerSensorCount = 3;
extern const uint8_t PowerSensorAddress[kPowerSensorCount];

// 1 when all twelve register writes were acknowledged, else 0.
uint8_t InitPowerSensors_QM7305(void);
// Two bytes, most significant first; on failure *value is 0 and the sensor
// bus is set up afresh.
HAL_StatusTypeDef ReadI2C16Bit(uint8_t device, uint8_t reg, uint16_t* value);
void ReadPowerSens(void);
// The third number of monitor k's report: 25 x b in single precision times
// the monitor's scale factor (0.84210527, 0.71304345, 0.47777778 as single
// precision values), the product rounded to single precision, truncated and
// kept to 16 bits; worked out in whole numbers.
uint16_t PowerSensScaledValue(uint8_t k, uint16_t b);
