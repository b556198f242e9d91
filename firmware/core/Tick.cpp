#include "Tick.h"

#include "hal.h"
#include "hostif/I2C.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/PowerSens.h"
#include "monitoring/TempSens.h"
#include "serial/Commands.h"
#include "serial/SecureKey.h"
#include "serial/Uart.h"
#include "stm32f0xx_hal_msp.h"
#include "store/EELogLayout.h"
#include "supervision/KernelWatchdog.h"

namespace {
// A running timer (> 0) one millisecond on; 0 and stopped timers stay.
inline __attribute__((always_inline)) void CountDown(int32_t& timer) {
  const int32_t t = timer;
  if (t > 0) timer = t - 1;
}

// The second's rollover: LD14 shows the seconds' lowest bit; each minute
// the uptime (it stays at 255) and the active temperature episode counters.
inline __attribute__((always_inline)) void RollOverSecond(TickTimerTable_t& tt) {
  tt.Tog = static_cast<uint8_t>(tt.Tog + 1u);
  SetLed_LD14(tt.Tog & 1u);
  tt.SecTick = 0;
  MinuteTick = static_cast<uint8_t>(MinuteTick + 1u);
  if (MinuteTick >= 60u) {
    if (SystemUpTimer < 255u) SystemUpTimer = static_cast<uint8_t>(SystemUpTimer + 1u);
    if (OvertempTimerActive) OvertempTimer = static_cast<uint16_t>(OvertempTimer + 1u);
    if (NormalTempTimerActive) NormalTempTimer = static_cast<uint16_t>(NormalTempTimer + 1u);
    MinuteTick = 0;
  }
}
}  // namespace

// Nothing pre-empts the tick, so it counts the table's members themselves:
// one base address for all of them, each a load, a compare and a store.
// The handler calls nothing (the LED is one store), so it saves no register.
// On the chip it runs from RAM, where neither its branches nor its constants
// wait for the flash. This unit is built for speed on the chip (see
// chip_image.cmake), so the rollover, once in 1000 ticks, lies away from
// the common path, which falls straight through.
extern "C" FW_RAM_FUNCTION void SysTick_Handler(void) {
  TickTimerTable_t& tt = TickTimerTable;
  HAL_IncTick();
  CountDown(tt.SecureKey);
  CountDown(tt.VoltageRead);
  CountDown(tt.TempFanRead);
  CountDown(tt.TempSend);
  CountDown(tt.Rgb);
  CountDown(tt.RgbTimeOut);
  CountDown(tt.FanRprmRead);
  CountDown(tt.I2CSecureKey);
  CountDown(tt.I2CPlanedRebootReason);
  CountDown(tt.MainWatchDogKernel);

  const uint32_t ms = tt.SecTick + 1u;
  if (__builtin_expect(ms >= 1000u, 0)) {
    RollOverSecond(tt);
  } else {
    tt.SecTick = static_cast<uint16_t>(ms);
  }

  // The receiver check stands still while received lines wait.
  if (tt.UartRxCheck > 0 && __builtin_expect(SerialHost.UsedBuffer == 0u, 1)) tt.UartRxCheck = tt.UartRxCheck - 1;
  CountDown(tt.DebugSend);
  CountDown(tt.IWDGRefresh);
}

// Each step tests its timer for exactly 0; every due step runs, in order.
void HandleTimer(void) {
  // 1. Power report.
  if (VoltageReadTimer == 0) ReadPowerSens();
  // 2. Temperatures, thermal policy and fan speed, once a second.
  if (TempFanReadTimer == 0) ReadTempFanSens();
  // 3. Temperature report.
  if (TempSendTimer == 0) SendTempSens();
  // 4. Serial confirmation key withdrawn at the end of its window.
  if (SecureKeyTimer == 0) ClearSecureKeyForWindowEnd();
  // 5. Fan speed report.
  if (FanRprmReadTimer == 0) SendFanCtrlTacho();
  // 6. Write-unlock key of the register window withdrawn.
  if (I2CSecureKeyTimer == 0) ClearSecureKeyForTimeOut();
  // 7. Announced reboot reason cleared.
  if (I2CPlanedRebootReasonTimer == 0) ClearPlanedRebootReason();
  // 8. Kernel watchdog of the host expired.
  if (MainWatchDogKernelTimer == 0) DoKernelReboot();
  // 9. Over temperature: five more minutes to the stored total per five counted.
  if (OvertempTimerActive && OvertempTimer > 4u) {
    (void)WriteOverTempTimer(5);
    __disable_irq();  // the tick adds to the counter by read-modify-write
    OvertempTimer = 0;
    __enable_irq();
  }
  // 10. Five minutes back at normal temperature: the episode ends, once.
  if (NormalTempTimerActive && NormalTempTimer > 4u) {
    CreateLogEntry(kLogOverTemp, 0);
    __disable_irq();
    OvertempTimer = 0;  // the minutes not yet added are dropped
    __enable_irq();
    NormalTempTimerActive = 0;
  }
  // 11. Serial receiver check.
  if (UartRxCheckTimer == 0) UartRxCheck();
  // 12. Serial diagnostic line, repeated with the period of the last "GetDebugMsg".
  if (DebugSendTimer == 0) SendDebugMsg(static_cast<uint32_t>(DebugSendTimerCycTime / 1000));
}
