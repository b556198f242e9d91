// Start-up sequence and main loop.
#pragma once
#include <stdint.h>

extern uint8_t InitAllPrevDone;
extern uint16_t EEDebugInfo;
extern volatile uint8_t GetSystemClock;
extern const char SW_Version[13];
extern const uint8_t SW_Ver_No;
extern const uint8_t SW_Ver_Idx;

void InitAll(void);
// One pass of the main loop, ending with the core asleep until the next interrupt.
void MainLoopPass(void);
// The start-entry for the restart recorded at the first start (watchdog flag, stored byte).
// Returns true and sets code/value when the restart is to be logged.
bool RestartLogEntry(uint8_t watchdogReset, uint8_t storedReason, uint8_t* code, uint8_t* value);
