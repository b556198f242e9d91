#include "MainLoop.h"

#include "IWDG.h"
#include "PWM.h"
#include "Tick.h"
#include "hal.h"
#include "main_wdg.h"
#include "monitoring/RealTimeClock.h"
#include "serial/Commands.h"
#include "serial/Uart.h"
#include "stm32f0xx_hal_msp.h"
#include "supervision/HostReset.h"
#include "supervision/Trigger.h"

void MainLoopPass(void) {
  // A host-reset reaction held over since the last pass runs first.
  HostResetMainLoopPass();
  // Independent watchdog refresh, once per second.
  if (IWDGEnabled && IWDGRefreshTimer == 0) {
    RefreshIWDG();
    IWDGRefreshTimer = kIWDGRefreshPeriodMs;
  }
  // Status input.
  Poll_IO_Pins();
  // At most one received command line.
  HandleTelegrams();
  // Periodic tasks.
  HandleTimer();
  // Requests the host raised in the register window.
  HandleTrigger();
  // Status LED blink when no clock pulse drives it; the clock read once,
  // at the first dark phase shortly after start.
  if (LedBlinkStep() && GetSystemClock) {
    ReadSystemClock();
    GetSystemClock = 0;
  }
  __WFI();
}

int main(void) {
  InitAll();
  SendAction2Str("SwVer", SW_Version);  // version banner, once per start
  for (;;) {
    MainLoopPass();
  }
}
