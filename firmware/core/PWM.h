// Status LED colour state shared by the pulse interrupt, the main loop and
// the host reboot path. The TIM2 driver of the RGB LED joins this module.
#pragma once
#include <stdint.h>

extern volatile uint32_t BlinkColor;   // colour of each on phase, 0xRRGGBB
extern volatile uint32_t BackupColor;  // colour the thermal policy returns to
// 0: host rebooted, colour held; 1: turn green at the next clock pulse;
// 2: green applied.
extern volatile uint8_t ColorState;
