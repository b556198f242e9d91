// Kernel watchdog of the host: mode, countdown, time-out and boot state; the
// load of the settings from the external EEPROM and their save, the reaction
// to boot-progress writes and the expiry (host reset with a new allowance).
#pragma once
#include <stdint.h>

#include "WatchdogState.h"
#include "store/EELogLayout.h"

constexpr int32_t kBootAllowanceMs = 240000;
// The store's smallest time-out, under the watchdog's name.
constexpr uint8_t kSmallestTimeOutS = kEeSmallestKernelTimeOut;
constexpr uint8_t kResetCauseHungInBoot = 0x60;
constexpr uint8_t kResetCauseHungAfterBoot = 0x61;

// 0: load mode and time-out from the store; nonzero: apply RegKernelTimeOut.
void SetNewMainTimeOutTime(uint8_t apply);
// One host write of RegBootProgress.
void KernelBootProgressTrigger(void);
// The countdown has run out: log, reset the host, reload the settings.
void DoKernelReboot(void);
