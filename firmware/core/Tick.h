// Millisecond timebase: the tick interrupt, which counts the software timers
// and the second, minute and uptime counters (core/Timers), and the
// periodic task dispatcher of the main loop, which runs the task of every
// expired timer.
#pragma once
#include "Timers.h"

extern "C" void SysTick_Handler(void);
void HandleTimer(void);
