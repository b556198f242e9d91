// Clock tree (48 MHz from the PLL) and interrupt set-up, and the end of a
// set-up that failed for good.
#pragma once

void SystemClock_Config(void);
void InitInterrupts(void);
// The last step after a fatal set-up error (the restart reason stored, the
// debug pin set): with the independent watchdog running, wait for it to
// restart the controller (interrupts go on, no refresh comes any more);
// without it, reset now.
[[noreturn]] void WaitForRestart(void);
