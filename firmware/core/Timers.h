// Software timers (signed 32-bit millisecond countdowns: > 0 running, 0
// expired, < 0 stopped), their reload periods, and the second, minute and
// uptime counters. The tick counts them (core/Tick); every module that owns
// a timer arms, stops and tests it here.
#pragma once
#include <stdint.h>

// The timer table: every software timer the tick counts, in the order it
// counts them, kept together so that the tick walks them from one address
// (and its own second count right behind them). Everyone else reads and
// writes the timers by their names, which are volatile views of the table's
// members; only the tick, which nothing pre-empts, uses the members themselves.
struct TickTimerTable_t {
  int32_t SecureKey;
  int32_t VoltageRead;
  int32_t TempFanRead;
  int32_t TempSend;
  int32_t Rgb;
  int32_t RgbTimeOut;
  int32_t FanRprmRead;
  int32_t I2CSecureKey;
  int32_t I2CPlanedRebootReason;
  int32_t MainWatchDogKernel;
  int32_t UartRxCheck;
  int32_t DebugSend;
  int32_t IWDGRefresh;
  uint16_t SecTick;  // milliseconds within the second, 0-999 (the tick's own)
  uint8_t Tog;       // seconds; its lowest bit is LD14 (the tick's own)
};
extern TickTimerTable_t TickTimerTable;

inline constexpr volatile int32_t& SecureKeyTimer = TickTimerTable.SecureKey;
inline constexpr volatile int32_t& VoltageReadTimer = TickTimerTable.VoltageRead;
inline constexpr volatile int32_t& TempFanReadTimer = TickTimerTable.TempFanRead;
inline constexpr volatile int32_t& TempSendTimer = TickTimerTable.TempSend;
inline constexpr volatile int32_t& FanRprmReadTimer = TickTimerTable.FanRprmRead;
inline constexpr volatile int32_t& I2CSecureKeyTimer = TickTimerTable.I2CSecureKey;
inline constexpr volatile int32_t& I2CPlanedRebootReasonTimer = TickTimerTable.I2CPlanedRebootReason;
inline constexpr volatile int32_t& MainWatchDogKernelTimer = TickTimerTable.MainWatchDogKernel;
inline constexpr volatile int32_t& UartRxCheckTimer = TickTimerTable.UartRxCheck;
inline constexpr volatile int32_t& DebugSendTimer = TickTimerTable.DebugSend;
inline constexpr volatile int32_t& RgbTimer = TickTimerTable.Rgb;
inline constexpr volatile int32_t& RgbTimeOutTimer = TickTimerTable.RgbTimeOut;
inline constexpr volatile int32_t& IWDGRefreshTimer = TickTimerTable.IWDGRefresh;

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
