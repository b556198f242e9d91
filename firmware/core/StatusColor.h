// The status LED's colours, shared by the clock pulse interrupt, the main
// loop's blink step, the status input poll, the thermal policy and the host
// reboot path; the LED itself is core/PWM.
#pragma once
#include <stdint.h>

extern volatile uint32_t BlinkColor;   // colour of each on phase, 0xRRGGBB
extern volatile uint32_t BackupColor;  // colour the thermal policy returns to
// 0: host rebooted, colour held; 1: turn green at the next clock pulse;
// 2: green applied.
extern volatile uint8_t ColorState;

constexpr uint32_t kColorStart = 0xFF30A0u;
constexpr uint32_t kColorGreen = 0x00FF00u;
constexpr uint32_t kColorDark = 0u;
