// Kernel watchdog of the host: mode, countdown, time-out and boot state; the
// load of the settings from the external EEPROM and their save, the reaction
// to boot-progress writes and the expiry (host reset with a new allowance).
#pragma once
#include <stdint.h>

#include "store/EELogLayout.h"

// 0 off, 1 armed, 2 kernel started, 3 running; other stored values act as off.
extern volatile uint8_t MainWatchDogActive;
// Reload value of the kernel countdown MainWatchDogKernelTimer, ms.
extern volatile int32_t MainWatchDogKernelTimeOut;
// 4: the host is booting; 5: it has reported a complete boot.
extern volatile uint8_t MainBootState;

constexpr uint8_t kWatchdogOff = 0;
constexpr uint8_t kWatchdogArmed = 1;
constexpr uint8_t kWatchdogKernelStarted = 2;
constexpr uint8_t kWatchdogRunning = 3;
constexpr uint8_t kBootStateBooting = 4;
constexpr uint8_t kBootStateComplete = 5;
constexpr int32_t kBootAllowanceMs = 240000;
constexpr uint8_t kSmallestTimeOutS = kEeSmallestKernelTimeOut;
constexpr uint8_t kResetCauseHungInBoot = 0x60;
constexpr uint8_t kResetCauseHungAfterBoot = 0x61;

// 0: load mode and time-out from the store; nonzero: apply RegKernelTimeOut.
void SetNewMainTimeOutTime(uint8_t apply);
// One host write of RegBootProgress.
void KernelBootProgressTrigger(void);
// The countdown has run out: log, reset the host, reload the settings.
void DoKernelReboot(void);
// Uptime in minutes as the event log takes it (7 bits): 127 from 128 on.
uint8_t UptimeForLog(void);
