// Confirmation keys and the privileged commands "SetReset" and "SetProgram".
// Owns SecureKey; its window SecureKeyTimer lives with the other timers.
#include "SecureKey.h"

#include <stdio.h>

#include "HotSwap.h"
#include "KeyMultipliers.h"
#include "Uart.h"
#include "core/Timers.h"
#include "hal.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"
#include "store/RestartReason.h"

uint32_t SecureKey = 0;

namespace {}  // namespace

void SendSecureKey(uint8_t kind) {
  uint32_t tick = HAL_GetTick();
  if (tick == 0u) tick = 1u;  // an odd multiplier then never gives the key 0
  const bool program = kind == 0u;
  SecureKey = tick * (program ? kProgramKeyMultiplier : kResetKeyMultiplier);
  char buffer[52];
  snprintf(buffer, sizeof buffer, "%s %lu\n", program ? "ProgramKey" : "ResetKey",
           static_cast<unsigned long>(SecureKey));
  SecureKeyTimer = program ? kProgramKeyWindowMs : kResetKeyWindowMs;
  (void)SendStrToRs232(buffer);
}

bool CheckSecureKey(uint32_t key) {
  if (key == 0u || SecureKey == 0u) {
    (void)SendStrToRs232("Key is not valid\n");
    return false;
  }
  return key == SecureKey;  // a wrong key gets no reply
}

void ClearSecureKeyForWindowEnd(void) {
  SecureKey = 0;
  SecureKeyTimer = kTimerStopped;
}

void SetReset(uint32_t key) {
  if (!CheckSecureKey(key)) return;
  (void)SendStrToRs232("do Reset!\n");
  StoreRestartReason(kRestartServiceReset);
  // The controller switches the supply off a moment after the request; the
  // key stays valid for a retry when it does not answer.
  if (WriteI2CEE(kHotSwapBus, kHotSwapDevice, kHotSwapResetRegister, 1u, kHotSwapResetRequest) != 0u) {
    (void)SendStrToRs232("NoAck\n");
  }
}

void DoFlashProg(uint32_t key) {
  if (!CheckSecureKey(key)) return;
  StoreRestartReason(kRestartBootloader);
  CreateLogEntry(kLogSupervisor, kRestartBootloader);
  (void)SendStrToRs232("\n");

  // From here on nothing of this firmware may run again: no interrupt, no tick.
  __disable_irq();
  (void)HAL_DeInit();
  (void)HAL_RCC_DeInit();
  SysTick->CTRL = 0u;
  SysTick->LOAD = 0u;
  SysTick->VAL = 0u;

  // The bootloader's vector table opens the system memory: its stack, then its entry.
  __set_MSP(SYSMEM->InitialStackPointer);
  SYSCFG->CFGR1 = (SYSCFG->CFGR1 & ~SYSCFG_CFGR1_MEM_MODE_Msk) | SYSCFG_CFGR1_MEM_MODE_SYSMEM;
  JumpToAddress(SYSMEM->ResetEntry);
}
