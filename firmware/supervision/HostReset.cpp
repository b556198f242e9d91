#include "HostReset.h"

#include "SPIBB.h"
#include "WatchdogState.h"
#include "core/PWM.h"
#include "core/Timers.h"
#include "core/stm32f0xx_hal_msp.h"
#include "hal.h"
#include "hostif/I2C.h"
#include "monitoring/FanCtrl.h"
#include "serial/Uart.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"

volatile uint8_t HostResetBySupervisor = 0;
volatile uint8_t HostResetPending = 0;
volatile uint8_t HostResetLoopPassed = 0;  // the first pass after start lets a reaction run

namespace {

inline void HoldHostInReset(bool hold) {
  HAL_GPIO_WritePin(HOST_RESET_PORT, HOST_RESET_PIN, hold ? GPIO_PIN_RESET : GPIO_PIN_SET);
}
inline bool HostOutOfReset() { return HAL_GPIO_ReadPin(HOST_RESET_STATE_PORT, HOST_RESET_STATE_PIN) == GPIO_PIN_SET; }

// What the host's own reset means, taken at its edge: a reaction that waits
// for the bus logs and marks what held then, even when the announcement's
// 10 s or the boot stage have moved on by the time it runs.
volatile uint8_t g_edgeReason = 0u;   // the announced reason, 0: none
volatile uint8_t g_edgeLogCode = 0u;  // the entry of an unannounced reset
volatile uint8_t g_edgeLogValue = 0u;

void TakeEdgeDecision() {
  // An announcement whose 10 s have run out counts no more, also before the
  // main loop has come round to clear it.
  const uint8_t r = I2CPlanedRebootReasonTimer != 0 ? GetVirtualEEPromData(RegPlanedRebootReason) : 0u;
  g_edgeReason = r;
  if (r != 0u) return;
  const uint8_t v = GetVirtualEEPromData(RegBootProgress);
  if (MainWatchDogActive == kWatchdogRunning && (v & 0x80u) == 0u) {
    g_edgeLogCode = kLogHostResetInBoot;
    g_edgeLogValue = v;
  } else {
    g_edgeLogCode = kLogHostReset;
    g_edgeLogValue = UptimeForLog();
  }
}

}  // namespace

void InitHostReset(void) { SetBusSequenceEndHook(ServeHeldHostReset); }

uint8_t UptimeForLog(void) {
  const uint8_t u = SystemUpTimer;
  return u >= 128u ? 127u : u;
}

void KernelRebootRequest(void) {
  const uint8_t v = GetVirtualEEPromData(RegRebootRequest);
  SetVirtualEEPromData(RegLastRebootReason, v);
  SetVirtualEEPromData(RegRebootRequest, 0u);
  CreateLogEntry(kLogHostReboot, v);
  DoCpuReset();
  SetVirtualEEPromData(RegResetCause, kResetCauseHostReboot);
}

void DoCpuReset(void) {
  // The host's reset edge that this sequence causes is not a reboot of its
  // own: line 6 ignores it from here on. The 1 Hz pulse keeps being served.
  HostResetBySupervisor = 1u;
  HoldHostInReset(true);
  FanRpmFaultEnable = 1u;  // a fan fault may be logged again
  SaveState_and_Reboot();
  HAL_Delay(100);
  HoldHostInReset(false);
  EXTI->PR = HOST_RESET_STATE_PIN;  // an edge still pending from the sequence
  HostResetBySupervisor = 0u;
}

void SaveState_and_Reboot(void) {
  HoldHostInReset(true);
  GetDebugStatus();
  HoldHostInReset(false);
  // Up to 1501 reads 1 ms apart, bounded by the tick: a delay may last longer
  // than asked, the whole wait does not.
  const uint32_t start = HAL_GetTick();
  for (uint32_t reads = 0; reads < kHostLeaveResetWaitMs + 1u; ++reads) {
    if (HostOutOfReset()) break;
    if (HAL_GetTick() - start >= kHostLeaveResetWaitMs) break;
    HAL_Delay(1);
  }
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  ColorState = 0u;
  BackupColor = kColorStart;
  BlinkColor = kColorStart;
  TempSendTimer = kTimerStopped;
  VoltageReadTimer = kTimerStopped;
  FanRprmReadTimer = kTimerStopped;
  SetVirtualEEPromData(RegUptimeBeforeReboot, SystemUpTimer);
  SystemUpTimer = 0u;
  MinuteTick = 0u;
  __set_PRIMASK(primask);
  InitUsart1(kSerialBaud);
}

bool HostResetWaitsForBus(void) {
  if (HostResetLoopPassed == 0u || BusSequenceActive()) {
    HostResetPending = 1u;
    return true;
  }
  HostResetPending = 0u;
  HostResetLoopPassed = 0u;  // a further edge waits for the next main-loop pass
  return false;
}

void HostResetEdge(void) {
  if (HostResetBySupervisor != 0u) return;
  HoldHostInReset(true);  // until the host's state has been read
  // The edge itself, not a raise of a waiting reaction: its meaning is taken now.
  if (HostResetPending == 0u) TakeEdgeDecision();
  if (HostResetWaitsForBus()) return;
  SetFanSpeed(0xFF, 0);  // fan at full speed, no serial reply
  const uint8_t r = g_edgeReason;
  if (r != 0u) {
    SetVirtualEEPromData(RegLastRebootReason, r);
    CreateLogEntry(kLogHostReboot, r);
    SetVirtualEEPromData(RegResetCause, kResetCauseHostReboot);
  } else {
    CreateLogEntry(g_edgeLogCode, g_edgeLogValue);
    SetVirtualEEPromData(RegResetCause, kResetCauseHostOwnReset);
  }
  SaveState_and_Reboot();
}

void ServeHeldHostReset(void) {
  if (HostResetPending != 0u && HostResetLoopPassed != 0u && !BusSequenceActive()) {
    EXTI->SWIER = HOST_RESET_STATE_PIN;  // line 6 pending again: the reaction runs now
  }
}

void HostResetMainLoopPass(void) {
  HostResetLoopPassed = 1u;
  ServeHeldHostReset();
}
