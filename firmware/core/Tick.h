// Millisecond timebase: the software timers (signed 32-bit millisecond
// countdowns: > 0 running, 0 expired, < 0 stopped), the second, minute and
// uptime counters, and the periodic task dispatcher of the main loop.
#pragma once
#include <stdint.h>

extern volatile int32_t SecureKeyTimer;
extern volatile int32_t VoltageReadTimer;
extern volatile int32_t TempFanReadTimer;
extern volatile int32_t TempSendTimer;
extern volatile int32_t FanRprmReadTimer;
extern volatile int32_t I2CSecureKeyTimer;
extern volatile int32_t I2CPlanedRebootReasonTimer;
extern volatile int32_t MainWatchDogKernelTimer;
extern volatile int32_t UartRxCheckTimer;
extern volatile int32_t DebugSendTimer;
extern volatile int32_t RgbTimer;
extern volatile int32_t RgbTimeOutTimer;
extern volatile int32_t IWDGRefreshTimer;

// Periods copied into their timer by the periodic task at each run.
extern int32_t VoltageReadTimerCycTime;
extern int32_t TempSendTimerCycTime;
extern int32_t FanRpmSendTimerCycTime;
extern int32_t DebugSendTimerCycTime;

extern volatile uint8_t MinuteTick;
extern volatile uint8_t SystemUpTimer;
extern volatile uint8_t OvertempTimerActive;
extern volatile uint16_t OvertempTimer;
extern volatile uint8_t NormalTempTimerActive;
extern volatile uint16_t NormalTempTimer;

constexpr int32_t kTimerStopped = -1;

extern "C" void SysTick_Handler(void);
void HandleTimer(void);
