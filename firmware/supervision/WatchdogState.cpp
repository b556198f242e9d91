#include "WatchdogState.h"

volatile uint8_t MainWatchDogActive = kWatchdogOff;
volatile int32_t MainWatchDogKernelTimeOut = 120;  // until the first load of the settings
volatile uint8_t MainBootState = kBootStateBooting;
