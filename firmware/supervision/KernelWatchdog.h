// Kernel watchdog of the host: mode, time-out and boot state. For now only
// the globals the register window reads; the supervision logic (settings
// load and save, boot progress, expiry) joins this module later.
#pragma once
#include <stdint.h>

// 0 off, 1 armed, 2 kernel started, 3 running.
extern volatile uint8_t MainWatchDogActive;
// Reload value of the kernel countdown MainWatchDogKernelTimer, ms.
extern volatile int32_t MainWatchDogKernelTimeOut;
// 4: the host is booting; 5: it has reported a complete boot.
extern volatile uint8_t MainBootState;
