// Independent watchdog, reset detection, and the error counters of the
// retry ladders.
#pragma once
#include <stdint.h>

#include "hal.h"

// The main loop refreshes the watchdog once per period (IWDGRefreshTimer).
constexpr int32_t kIWDGRefreshPeriodMs = 1000;

extern IWDG_HandleTypeDef IWDGHandle;
extern uint8_t IWDGEnabled;
extern uint8_t IWDGResetDetected;
extern uint16_t PWMErrHdlCnt;
extern uint16_t SysClkErrHdlCnt;
extern uint16_t SysTickErrHdlCnt;
extern uint16_t UartRxErrHdlCnt;
extern uint16_t UartRxReInitCnt;

void InitIWDG(uint32_t prescaler, uint32_t reload);
void RefreshIWDG(void);
