// RGB status LED: TIM2 in PWM mode on PA1 (red, channel 2), PA2 (green,
// channel 3) and PA3 (blue, channel 4), lit while the pin is low, showing
// the colours of core/StatusColor; the clock pulse's handling.
//
// Two writers reconfigure TIM2: the clock pulse (pin interrupt) and the main
// loop's blink step (dark phase, fallback on phase). The step keeps the pin
// interrupt masked for its six timer calls and the blink timers and time of
// day it sets with them, so a pulse arriving meanwhile is served right after
// the step: it never finds the channels half set up, and its on phase stands.
#pragma once
#include <stdint.h>

#include "StatusColor.h"
#include "hal_tim.h"

extern TIM_HandleTypeDef TimHandle;
constexpr uint32_t kPwmPeriodCounts = 16000u;  // 1 ms at 16 MHz

// TIM2 set up (16 MHz counter, 1 kHz period), all channels at 0; the
// channels are not started, the LED stays dark until the first WriteLedRGB.
void PwmT2Init(void);
// Compare value brightness x 15999 / 255, PWM mode 1, output active low.
void ConfigPwmChan(TIM_HandleTypeDef* htim, uint32_t channel, uint8_t brightness);
void StartPwmChan(TIM_HandleTypeDef* htim, uint32_t channel);
// Shows the colour at once (bits 31-24 ignored): all three channels
// reconfigured and restarted.
void WriteLedRGB(uint32_t color);
// The main loop's blink step when no clock pulse drives the LED: the dark
// phase once RgbTimer has run out, an on phase of its own (the time of day
// 2 s on) once RgbTimeOutTimer has run out without a pulse. The pin
// interrupt is held off for the whole step. True when the dark phase began.
bool LedBlinkStep(void);

// The 1 Hz clock pulse (rising edge on PF4, pin interrupt): LD13 toggles,
// the first pulse after ColorState 1 turns the colour green, the LED shows
// its colour, the time of day moves on by one second and an on phase of the
// blink starts.
void ClockPulse(void);
