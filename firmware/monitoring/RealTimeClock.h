// Time of day for the event log's time stamps: read from the real-time clock
// (0x64 on I2C1, which is briefly switched from slave to master for it) and
// advanced in software between reads, by the 1 Hz pulse or the LED rhythm.
#pragma once
#include <stdint.h>

// Plain numbers, not BCD; all zero until the first successful read. Written by
// the clock read and by the pulse interrupt.
constexpr uint8_t kTimeYear = 0;  // two digits; read, never used
constexpr uint8_t kTimeMonth = 1;
constexpr uint8_t kTimeDay = 2;
constexpr uint8_t kTimeHour = 3;
constexpr uint8_t kTimeMinute = 4;
constexpr uint8_t kTimeSecond = 5;
constexpr uint8_t kTimeFields = 6;
extern volatile uint8_t TimeData[kTimeFields];

constexpr uint8_t kRtcDevice = 0x64;  // 8-bit form
constexpr uint8_t kRtcFirstRegister = 0x00;
constexpr uint8_t kRtcRegisterCount = 7;  // second, minute, hour, weekday, day, month, year (BCD)

// BCD byte to number as high nibble * 10 + low nibble, nothing masked.
uint8_t DecodeClockByte(uint8_t bcd);
// Reads the clock into TimeData; "rtc-error\n" after three refused attempts,
// one that timed out (the bus held), or when a host transfer keeps the bus
// past the 25 ms wait (I2C1 then stays the host's slave). TimeData stays.
void ReadSystemClock(void);
// Adds `seconds` (at most 60) to the time of day; every month has 31 days.
void HandleClock(uint8_t seconds);
