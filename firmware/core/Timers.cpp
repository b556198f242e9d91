#include "Timers.h"

TickTimerTable_t TickTimerTable = {
    kTimerStopped,  // SecureKeyTimer
    kTimerStopped,  // VoltageReadTimer
    kTimerStopped,  // TempFanReadTimer
    kTimerStopped,  // TempSendTimer
    kTimerStopped,  // RgbTimer
    1000,           // RgbTimeOutTimer
    kTimerStopped,  // FanRprmReadTimer
    kTimerStopped,  // I2CSecureKeyTimer
    kTimerStopped,  // I2CPlanedRebootReasonTimer
    kTimerStopped,  // MainWatchDogKernelTimer
    0,              // UartRxCheckTimer: the receiver check runs in the first pass
    kTimerStopped,  // DebugSendTimer
    0,              // IWDGRefreshTimer: the first pass refreshes at once
    0,              // SecTick
    0,              // Tog
};

int32_t VoltageReadTimerCycTime = 0;
int32_t TempSendTimerCycTime = 0;
int32_t FanRpmSendTimerCycTime = 0;
int32_t DebugSendTimerCycTime = 0;

volatile uint8_t MinuteTick = 0;
volatile uint8_t SystemUpTimer = 0;
volatile uint8_t OvertempTimerActive = 0;
volatile uint16_t OvertempTimer = 0;
volatile uint8_t NormalTempTimerActive = 0;
volatile uint16_t NormalTempTimer = 0;
