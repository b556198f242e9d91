// Status LED colour state shared by the pulse interrupt, the main loop and
// the host reboot path. The TIM2 driver of the RGB LED joins this module.
#pragma once
#include <stdint.h>

extern volatile uint32_t BlinkColor;   // colour of each on phase, 0xRRGGBB
extern volatile uint32_t BackupColor;  // colour the thermal policy returns to
// 0: host rebooted, colour held; 1: turn green at the next clock pulse;
// 2: green applied.
extern volatile uint8_t ColorState;

// The 1 Hz clock pulse (rising edge on PF4, pin interrupt): LD13 toggles,
// the first pulse after ColorState 1 turns the colour green, the time of day
// moves on by one second and an on phase of the blink starts. The LED itself
// is written here once its TIM2 driver is in this module.
void ClockPulse(void);
