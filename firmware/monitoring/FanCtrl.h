// The fan controller on the sensor bus (0x98) and the thermal policy: its
// set-up, the fan duty, the controller's own temperature, the fan speed and
// its report, the once-per-second comparison of the ten temperatures with the
// yellow and red thresholds (state, fan, LED colour, over-temperature
// episodes in the event log) and the fan fault entry.
#pragma once
#include <stdint.h>

constexpr uint8_t kFanCtrlDevice = 0x98;
constexpr uint8_t kTemperatureNormal = 0;
constexpr uint8_t kTemperatureOver = 2;
constexpr uint32_t kColorYellow = 0xFF3000u;
constexpr uint32_t kColorRed = 0xFF0000u;

// Thresholds in tenths of a degree per slot of TemperatureSensor; a slot
// above one (strictly) has exceeded it.
extern const int16_t TEMP_YELLOW[10];
extern const int16_t TEMP_RED[10];

extern volatile uint8_t TemperatureState;
extern volatile uint8_t FanSpeed;           // last accepted duty (20-255)
extern volatile int32_t FanTachoValue;      // RPM, -1 without tacho signal
extern volatile uint8_t FanRpmFaultEnable;  // a fan fault may be logged; re-armed by a host CPU reset

void InitFanCtrl(void);
// Duty 20-255 taken (and answered "Ack\n" when reply is set); refused with
// "NoAck\n" outside it and during over-temperature, when full duty is written.
void SetFanSpeed(uint32_t duty, uint8_t reply);
int16_t ReadFanCtrlTemp(void);  // tenths of a degree, -32768 on failure
void GetFanCtrlTacho(void);
// The one-second cycle: temperatures read, thresholds compared, fan speed measured.
void ReadTempFanSens(void);
// "FanRPM <rpm>" or "FanRPM X".
void SendFanCtrlTacho(void);
