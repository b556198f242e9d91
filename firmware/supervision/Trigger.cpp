#include "Trigger.h"

#include "HostReset.h"
#include "KernelWatchdog.h"
#include "core/IWDG.h"
#include "core/Timers.h"
#include "core/main_wdg.h"
#include "hal.h"
#include "hostif/I2C.h"
#include "serial/HotSwap.h"
#include "serial/Uart.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"
#include "store/RestartReason.h"

namespace {

// The sixteen diagnostic values in dump order, with their labels; each at
// most 16 bits wide.
constexpr uint8_t kDiagnostics = 16;
const char* const kDiagnosticLabels[kDiagnostics] = {"SerialHost.ActiveBufferRead=",
                                                     "SerialHost.ActiveBufferWrite=",
                                                     "SerialHost.UsedBuffer=",
                                                     "SerialHost.Size.Read=",
                                                     "SerialHost.Complete.Read=",
                                                     "huart1.gState=",
                                                     "huart1.RxState=",
                                                     "huart1.RxXferCount=",
                                                     "huart1.RxXferSize=",
                                                     "UartRxReInitCnt=",
                                                     "UartRxErrHdlCnt=",
                                                     "SysClkErrHdlCnt=",
                                                     "SysTickErrHdlCnt=",
                                                     "PWMErrHdlCnt=",
                                                     "IWDGResetDetected=",
                                                     "EEDebugInfo="};

uint16_t DiagnosticValue(uint8_t i) {
  const uint8_t r = SerialHost.ActiveBufferRead < kSerialSlots ? SerialHost.ActiveBufferRead : 0u;
  switch (i) {
    case 0: return SerialHost.ActiveBufferRead;
    case 1: return SerialHost.ActiveBufferWrite;
    case 2: return SerialHost.UsedBuffer;
    case 3: return SerialHost.Size[r];
    case 4: return SerialHost.Complete[r];
    case 5: return static_cast<uint16_t>(huart1.gState & 0xFFu);
    case 6: return static_cast<uint16_t>(huart1.RxState & 0xFFu);
    case 7: return huart1.RxXferCount;
    case 8: return huart1.RxXferSize;
    case 9: return UartRxReInitCnt;
    case 10: return UartRxErrHdlCnt;
    case 11: return SysClkErrHdlCnt;
    case 12: return SysTickErrHdlCnt;
    case 13: return PWMErrHdlCnt;
    case 14: return IWDGResetDetected;
    default: return EEDebugInfo;
  }
}

// Clears the bit if it is raised; the read-modify-write with the slave
// interrupt kept out.
bool TakeTrigger(uint8_t bit) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  const uint8_t t = EETriggerData;
  const bool raised = (t & bit) != 0u;
  if (raised) EETriggerData = static_cast<uint8_t>(t & ~bit);
  __set_PRIMASK(primask);
  return raised;
}

// A command register's value, and the register cleared, in one step: a new
// host write is either taken now or left standing with its raised bit.
uint8_t TakeRegister(uint8_t offset) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  const uint8_t v = GetVirtualEEPromData(offset);
  SetVirtualEEPromData(offset, 0u);
  __set_PRIMASK(primask);
  return v;
}

// The host's write that raised a request may still be under way (its last
// acknowledge and STOP): the actions can take I2C1 over for the clock read,
// which would break that write off. Wait for its end, as long as a host may
// hold a transfer (SMBus clock-low time-out).
constexpr uint32_t kHostWriteEndWaitMs = 25u;
void WaitForHostWriteEnd() {
  const uint32_t start = HAL_GetTick();
  for (;;) {
    const uint8_t state = I2C_Slave_EEPromData.XferState;
    if (state != 2u && state != 3u) return;  // 2 offset received, 3 data written: a write in progress
    if (HAL_GetTick() - start >= kHostWriteEndWaitMs) return;
    __WFI();  // the slave interrupt at the STOP, or the tick
  }
}

void StopKernelCountdown() {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  MainWatchDogKernelTimer = kTimerStopped;
  __set_PRIMASK(primask);
}

void ServiceCommand(uint8_t v) {
  switch (v) {
    case kServiceSnapshot:
      for (uint8_t i = 0; i < kDiagnostics; ++i)
        SetVirtualEEPromData(static_cast<uint8_t>(RegDiagnostics + i), DiagnosticValue(i) & 0xFFu);
      break;
    case kServiceDump: SendDiagnosticDump(); break;
    case kServiceSerialReInit:
      UartRxReInitCnt = static_cast<uint16_t>(UartRxReInitCnt + 1u);
      InitUsart1(kSerialBaud);
      break;
    case kServiceReInit: InitAll(); break;
    case kServiceReset:
      StoreRestartReason(kRestartHostReset);
      CreateLogEntry(kLogSupervisor, kRestartHostReset);
      HAL_NVIC_SystemReset();
    case kServiceWatchdogTest:
      if (IWDGEnabled) {
        StoreRestartReason(kRestartHostWatchdogTest);
        CreateLogEntry(kLogSupervisor, kRestartHostWatchdogTest);
        for (;;) __WFI();  // no refresh: the independent watchdog restarts the controller
      }
      break;
    default: break;
  }
}

}  // namespace

void SendDiagnosticDump(void) {
  // Taken all at once first: the sending itself moves the serial handle's state.
  uint16_t values[kDiagnostics];
  for (uint8_t i = 0; i < kDiagnostics; ++i) values[i] = DiagnosticValue(i);
  SendStrToRs232("I2C-UART-DEBUG\n");
  for (uint8_t i = 0; i < kDiagnostics; ++i) SendStrHexValToRs232Host(kDiagnosticLabels[i], values[i], 1u);
}

void HandleTrigger(void) {
  if (IsTrigger() == 0u) return;
  WaitForHostWriteEnd();
  if (TakeTrigger(TrigBootProgress)) KernelBootProgressTrigger();
  if (TakeTrigger(TrigRebootRequest)) KernelRebootRequest();
  if (TakeTrigger(TrigKernelTimeOut)) SetNewMainTimeOutTime(1);
  if (TakeTrigger(TrigStoreReset)) {
    (void)TakeRegister(RegStoreReset);
    (void)CheckLogEEPromEmpty(1);
    SetNewMainTimeOutTime(0);
    StopKernelCountdown();
  }
  if (TakeTrigger(TrigWatchdogControl)) {
    const uint8_t v = TakeRegister(RegWatchdogControl);
    if (v == kWatchdogControlOff) {
      const uint32_t primask = __get_PRIMASK();
      __disable_irq();
      MainWatchDogActive = kWatchdogOff;
      MainWatchDogKernelTimer = kTimerStopped;
      __set_PRIMASK(primask);
    } else if (v == kWatchdogControlReload) {
      SetNewMainTimeOutTime(0);
    }
  }
  if (TakeTrigger(TrigPowerCycle)) {
    (void)TakeRegister(RegPowerCycle);
    StoreRestartReason(kRestartHostPowerCycle);
    (void)WriteI2CEE(kHotSwapBus, kHotSwapDevice, kHotSwapResetRegister, 1u, kHotSwapResetRequest);
  }
  if (TakeTrigger(TrigServiceCommand)) ServiceCommand(TakeRegister(RegServiceCommand));
}
