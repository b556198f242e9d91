#include "KernelWatchdog.h"

volatile uint8_t MainWatchDogActive = 0;
volatile int32_t MainWatchDogKernelTimeOut = 120;  // until the first load of the settings
volatile uint8_t MainBootState = 4;
