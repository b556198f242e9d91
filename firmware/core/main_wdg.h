// Start-up sequence and main loop.
#pragma once
#include <stdint.h>

#include "Version.h"  // for callers that took the version from here

extern uint8_t InitAllPrevDone;
extern uint16_t EEDebugInfo;
extern volatile uint8_t GetSystemClock;

void InitAll(void);
// One pass of the main loop, ending with the core asleep until the next interrupt.
void MainLoopPass(void);
// The start-entry for the restart recorded at the first start (watchdog flag, stored byte).
// Returns true and sets code/value when the restart is to be logged.
bool RestartLogEntry(uint8_t watchdogReset, uint8_t storedReason, uint8_t* code, uint8_t* value);
