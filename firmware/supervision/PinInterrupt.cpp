// The vector of pin-interrupt lines 4 to 15: line 4 is the 1 Hz clock pulse
// (PF4), line 6 the host's reset-state line (PC6). Each line with a pending
// edge is cleared and handed to HAL_GPIO_EXTI_Callback, pulse first.
#include "HostReset.h"
#include "core/PWM.h"
#include "hal.h"

extern "C" void EXTI4_15_IRQHandler(void) {
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4);
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_6);
}

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (GPIO_Pin == GPIO_PIN_4) {
    ClockPulse();
  } else if (GPIO_Pin == GPIO_PIN_6) {
    HostResetEdge();
  }
}
