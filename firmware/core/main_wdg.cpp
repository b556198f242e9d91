#include "main_wdg.h"

#include "DebugGPIO.h"
#include "IWDG.h"
#include "PWM.h"
#include "System.h"
#include "hal.h"
#include "hostif/I2C.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/RealTimeClock.h"
#include "monitoring/SensorBus.h"
#include "monitoring/TempSens.h"
#include "serial/HotSwap.h"
#include "serial/Uart.h"
#include "stm32f0xx_hal_msp.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"
#include "store/RestartReason.h"
#include "supervision/HostReset.h"
#include "supervision/KernelWatchdog.h"
#include "supervision/SPIBB.h"

uint8_t InitAllPrevDone = 0;
volatile uint8_t GetSystemClock = 1;

bool RestartLogEntry(uint8_t watchdogReset, uint8_t storedReason, uint8_t* code, uint8_t* value) {
  if (watchdogReset) {
    if (storedReason == kRestartHostWatchdogTest) return false;  // requested watchdog test, logged before the stop
    *code = kLogSupervisor;
    *value = kSupervisorWatchdogReset;
    return true;
  }
  switch (storedReason) {
    case kRestartServiceReset:
      *code = kLogStart;
      *value = kStartServiceReset;
      return true;
    case kRestartHostPowerCycle:
      *code = kLogStart;
      *value = kStartHostPowerCycle;
      return true;
    case kRestartBootloader:
    case kRestartHostReset: return false;  // logged by the restarting path
    default:
      *code = kLogStart;
      *value = kStartPowerOn;
      return true;
  }
}

void InitAll(void) {
  // The end of every bus sequence serves a waiting host-reset reaction.
  InitHostReset();
  // The whole set-up is one bus sequence: a host-reset reaction waits for
  // the buses, the register window and the watchdog settings to be ready.
  BeginBusSequence();
  (void)HAL_Init();
  if (InitAllPrevDone == 0u) {
    InitDebugGPIO();
    InitIWDG(IWDG_PRESCALER_64, 4095u);
  }
  SystemClock_Config();
  HAL_Delay(1);
  InitUsart1(kSerialBaud);
  InitPorts();
  InitInterrupts();
  InitLeds();
  InitBBSPI(0);  // debug-state link to the host
  InitBBI2C(kHotSwapBus);
  InitBBI2C(kEepromBus);
  I2C_EE_Data_Init(&hi2c_Bus_D);      // register window image
  I2C_Slave_Init(&hi2c_Bus_D, I2C1);  // slave towards the host
  MX_I2C_Init(&hi2c_Bus_B, I2C2);     // sensor bus master
  PwmT2Init();                        // RGB LED timer; the LED stays dark
  InitTempSens();                     // temperature monitors
  InitFanCtrl();                      // fan controller
  (void)CheckLogEEPromEmpty(0);       // store check; formatted when blank or invalid
  SetEEPromStaticData();              // identification block
  SetNewMainTimeOutTime(0);           // host watchdog mode and time-out from the store
  GetHotSwapBootInfo();               // why the board was powered on
  ClrStateMem();                      // no captured host debug state
  ReadSystemClock();                  // time of day

  if (InitAllPrevDone != 0u) {
    InitAllPrevDone = 1;
    EndBusSequence();
    return;
  }
  // First start only: the restart reason the previous run left is read,
  // cleared and logged.
  uint16_t storedReason = 0;  // a failed read leaves 0
  (void)ReadI2CEE(kEepromBus, kEepromDevice, EeRestartReason, 1u, &storedReason);
  EEDebugInfo = static_cast<uint16_t>(storedReason & 0xFFu);
  (void)WriteI2CEE(kEepromBus, kEepromDevice, EeRestartReason, 1u, kRestartNone);
  uint8_t code = 0, value = 0;
  if (RestartLogEntry(IWDGResetDetected, static_cast<uint8_t>(EEDebugInfo), &code, &value)) CreateLogEntry(code, value);
  InitAllPrevDone = 1;  // the first-start steps are done for this run
  EndBusSequence();
}
