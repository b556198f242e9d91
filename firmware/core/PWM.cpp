#include "PWM.h"

#include "Tick.h"
#include "monitoring/RealTimeClock.h"
#include "stm32f0xx_hal_msp.h"

volatile uint32_t BlinkColor = 0xFF30A0u;
volatile uint32_t BackupColor = 0xFF30A0u;
volatile uint8_t ColorState = 1u;

namespace {
uint8_t sel = 1;  // pulse counter; its lowest bit is shown on LD13
}  // namespace

void ClockPulse(void) {
  SetLed_LD13(sel & 1u);
  sel = static_cast<uint8_t>(sel + 1u);
  if (ColorState == 1u) {
    BlinkColor = 0x00FF00u;
    BackupColor = 0x00FF00u;
    ColorState = 2u;
  }
  HandleClock(1);
  RgbTimer = 500;
  RgbTimeOutTimer = 1000;
}
