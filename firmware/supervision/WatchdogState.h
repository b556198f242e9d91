// The kernel watchdog's state: its mode, the reload value of its countdown
// and the host's boot state. Kept apart from the watchdog's actions
// (KernelWatchdog) because the register window's slave engine publishes the
// mode to the host (offset 251), and the window sits below the modules that
// act on the host.
#pragma once
#include <stdint.h>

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
