#include "Tick.h"

#include "hal.h"
#include "hostif/I2C.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/PowerSens.h"
#include "monitoring/TempSens.h"
#include "stm32f0xx_hal_msp.h"
#include "serial/Commands.h"
#include "serial/SecureKey.h"
#include "serial/Uart.h"
#include "store/EELogLayout.h"
#include "supervision/KernelWatchdog.h"

volatile int32_t SecureKeyTimer = kTimerStopped;
volatile int32_t VoltageReadTimer = kTimerStopped;
volatile int32_t TempFanReadTimer = kTimerStopped;
volatile int32_t TempSendTimer = kTimerStopped;
volatile int32_t FanRprmReadTimer = kTimerStopped;
volatile int32_t I2CSecureKeyTimer = kTimerStopped;
volatile int32_t I2CPlanedRebootReasonTimer = kTimerStopped;
volatile int32_t MainWatchDogKernelTimer = kTimerStopped;
volatile int32_t UartRxCheckTimer = 0;  // the receiver check runs in the first pass
volatile int32_t DebugSendTimer = kTimerStopped;
volatile int32_t RgbTimer = kTimerStopped;
volatile int32_t RgbTimeOutTimer = 1000;
volatile int32_t IWDGRefreshTimer = 0;  // the first pass refreshes at once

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

namespace {
uint16_t secTick = 0;
uint8_t tog = 0;

inline void CountDown(volatile int32_t& timer) {
  const int32_t t = timer;
  if (t > 0) timer = t - 1;
}
}  // namespace

extern "C" void SysTick_Handler(void) {
  HAL_IncTick();
  CountDown(SecureKeyTimer);
  CountDown(VoltageReadTimer);
  CountDown(TempFanReadTimer);
  CountDown(TempSendTimer);
  CountDown(RgbTimer);
  CountDown(RgbTimeOutTimer);
  CountDown(FanRprmReadTimer);
  CountDown(I2CSecureKeyTimer);
  CountDown(I2CPlanedRebootReasonTimer);
  CountDown(MainWatchDogKernelTimer);

  secTick = static_cast<uint16_t>(secTick + 1u);
  if (secTick >= 1000u) {
    tog = static_cast<uint8_t>(tog + 1u);
    SetLed_LD14(tog & 1u);
    secTick = 0;
    MinuteTick = static_cast<uint8_t>(MinuteTick + 1u);
    if (MinuteTick >= 60u) {
      if (SystemUpTimer < 255u) SystemUpTimer = static_cast<uint8_t>(SystemUpTimer + 1u);
      if (OvertempTimerActive) OvertempTimer = static_cast<uint16_t>(OvertempTimer + 1u);
      if (NormalTempTimerActive) NormalTempTimer = static_cast<uint16_t>(NormalTempTimer + 1u);
      MinuteTick = 0;
    }
  }

  // The receiver check stands still while received lines wait.
  if (UartRxCheckTimer > 0 && SerialHost.UsedBuffer == 0u) UartRxCheckTimer = UartRxCheckTimer - 1;
  CountDown(DebugSendTimer);
  CountDown(IWDGRefreshTimer);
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
