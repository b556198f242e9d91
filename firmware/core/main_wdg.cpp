#include "main_wdg.h"

#include "DebugGPIO.h"
#include "IWDG.h"
#include "PWM.h"
#include "System.h"
#include "Tick.h"
#include "hal.h"
#include "stm32f0xx_hal_msp.h"
#include "store/I2CBB.h"

uint8_t InitAllPrevDone = 0;
uint16_t EEDebugInfo = 0;
volatile uint8_t GetSystemClock = 1;
const char SW_Version[13] = "KV8462 V1.27";
const uint8_t SW_Ver_No = 1;
const uint8_t SW_Ver_Idx = 27;

bool RestartLogEntry(uint8_t watchdogReset, uint8_t storedReason, uint8_t* code, uint8_t* value) {
  if (watchdogReset) {
    if (storedReason == 63) return false;  // requested watchdog test, logged before the stop
    *code = 31;
    *value = 1;
    return true;
  }
  switch (storedReason) {
    case 59: *code = 1; *value = 5; return true;
    case 60: *code = 1; *value = 6; return true;
    case 61:
    case 62: return false;  // logged by the restarting path
    default: *code = 1; *value = 1; return true;
  }
}

void InitAll(void) {
  (void)HAL_Init();
  if (InitAllPrevDone == 0u) {
    InitDebugGPIO();
    InitIWDG(IWDG_PRESCALER_64, 4095u);
  }
  SystemClock_Config();
  HAL_Delay(1);
  InitPorts();
  InitInterrupts();
  InitLeds();
  InitBBI2C(kHotSwapBus);
  InitBBI2C(kEepromBus);

  if (InitAllPrevDone != 0u) {
    InitAllPrevDone = 1;
    return;
  }
  InitAllPrevDone = 1;
}

void MainLoopPass(void) {
  // 1. Independent watchdog refresh, once per second.
  if (IWDGEnabled && IWDGRefreshTimer == 0) {
    RefreshIWDG();
    IWDGRefreshTimer = 1000;
  }
  // 2. Status input.
  Poll_IO_Pins();
  // 4. Periodic tasks.
  HandleTimer();
  // 6. Status LED blink when no clock pulse drives it.
  if (RgbTimer != 0) {
    if (RgbTimeOutTimer == 0) {
      RgbTimer = 500;
      RgbTimeOutTimer = 1000;
    }
  } else {
    RgbTimer = kTimerStopped;
    RgbTimeOutTimer = 1000;
    if (GetSystemClock) GetSystemClock = 0;
  }
  __WFI();
}

int main(void) {
  InitAll();
  for (;;) {
    MainLoopPass();
  }
}
