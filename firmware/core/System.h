// Clock tree (48 MHz from the PLL) and interrupt set-up.
#pragma once

void SystemClock_Config(void);
void InitInterrupts(void);
