// Temperatures of the board's ten measuring points, in tenths of a degree
// Celsius (-32768: no reading), and the form of the periodic report. The
// sensor driver that fills them joins this module later; for now the
// serial commands set them.
#pragma once
#include <stdint.h>

constexpr int kTemperatureSensorCount = 10;
constexpr int kTestTemperatureIndex = 9;  // written only by "SetTemperature"

extern volatile int16_t TemperatureSensor[kTemperatureSensorCount];
// 0: report lines "Temperature", 2: "Temperature2".
extern volatile uint8_t TempSendVersion;
