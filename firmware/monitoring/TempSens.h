// The two temperature/voltage monitors on the sensor bus (0x9A, 0x9C): their
// set-up, the conversion of their readings into the ten temperatures of the
// board (tenths of a degree Celsius, -32768: no reading), and the periodic
// serial report of them.
#pragma once
#include <stdint.h>

constexpr int kTemperatureSensorCount = 10;
constexpr int kFanCtrlTemperatureIndex = 8;  // the fan controller's own sensor
constexpr int kTestTemperatureIndex = 9;     // written only by "SetTemperature"
constexpr int16_t kNoTemperature = -32768;
constexpr int32_t kTempFanReadPeriodMs = 1000;  // TempFanReadTimer: the reading cycle
constexpr uint8_t kTempMonitorA = 0x9A;         // slots 0-3
constexpr uint8_t kTempMonitorB = 0x9C;         // slots 4-7

extern volatile int16_t TemperatureSensor[kTemperatureSensorCount];
// 0: report lines "Temperature", 2: "Temperature2".
extern volatile uint8_t TempSendVersion;

// A direct reading (13 bits, sixteenths of a degree; the top three bits of
// the first byte dropped) in tenths of a degree.
int16_t ConvertDirectTemperature(uint8_t high, uint8_t low);
// An analogue sensor's voltage reading (14 bits of 0.30518 mV; 500 mV at
// 75 degrees, falling 2.2 mV per degree) in tenths of a degree.
int16_t ConvertAnalogueTemperature(uint8_t high, uint8_t low);

// Configures both monitors, starts the one-second reading cycle and clears
// all ten temperatures.
void InitTempSens(void);
// Slots 0-7 from the two monitors (the first half of the reading cycle).
void ReadTempSens(void);
// The serial report "Temperature" (slots 0-7) or "Temperature2" (0-8).
void SendTempSens(void);
