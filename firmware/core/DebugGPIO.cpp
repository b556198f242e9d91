#include "DebugGPIO.h"

#include "stm32f0xx_hal_msp.h"

#ifndef SUPERVISOR_DEBUG_GPIO
#define SUPERVISOR_DEBUG_GPIO 0
#endif

uint8_t DebugGPIOEnabled = SUPERVISOR_DEBUG_GPIO;
GPIO_TypeDef* const DebugGPIOPort[4] = {GPIOB, GPIOB, GPIOA, GPIOC};
const uint16_t DebugGPIOPin[4] = {GPIO_PIN_12, GPIO_PIN_8, GPIO_PIN_0, GPIO_PIN_5};

namespace {
void SetDebugPin(int index, int level) {
  HAL_GPIO_WritePin(DebugGPIOPort[index], DebugGPIOPin[index], level != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET);
}
}  // namespace

void InitDebugGPIO(void) {
  for (int i = 0; i < 4; ++i) {
    PortClockEnable(DebugGPIOPort[i]);
    GPIO_InitTypeDef init = {};
    init.Pin = DebugGPIOPin[i];
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_WritePin(DebugGPIOPort[i], DebugGPIOPin[i], GPIO_PIN_RESET);
    HAL_GPIO_Init(DebugGPIOPort[i], &init);
  }
}

// Every write after the set-up is gated by the switch: with the default the
// pins stay low for the whole run.
void SetDebugGPIO_PWM_ERR(int level) {
  if (DebugGPIOEnabled) SetDebugPin(0, level);
}
void SetDebugGPIO_SCLK_ERR(int level) {
  if (DebugGPIOEnabled) SetDebugPin(1, level);
}
void SetDebugGPIO_UART_ERR(int level) {
  if (DebugGPIOEnabled) SetDebugPin(2, level);
}
void SetDebugGPIO_IWDG_ERR(int level) {
  if (DebugGPIOEnabled) SetDebugPin(3, level);
}
