// Start-up sequence: the set-up of every peripheral and device, run at
// start and again on the host's request; the main loop is core/MainLoop.
#pragma once
#include <stdint.h>

#include "Version.h"              // for callers that took the version from here
#include "store/RestartReason.h"  // EEDebugInfo, which the start-up fills in

extern uint8_t InitAllPrevDone;
extern volatile uint8_t GetSystemClock;

void InitAll(void);
// The start-entry for the restart recorded at the first start (watchdog flag, stored byte).
// Returns true and sets code/value when the restart is to be logged.
bool RestartLogEntry(uint8_t watchdogReset, uint8_t storedReason, uint8_t* code, uint8_t* value);
