#include "stm32f0xx_hal_msp.h"

#include "PWM.h"

void PortClockEnable(GPIO_TypeDef* port) {
  uint32_t bit = 0u;
  if (port == GPIOA) bit = RCC_AHBENR_GPIOAEN;
  else if (port == GPIOB) bit = RCC_AHBENR_GPIOBEN;
  else if (port == GPIOC) bit = RCC_AHBENR_GPIOCEN;
  else if (port == GPIOD) bit = RCC_AHBENR_GPIODEN;
  else if (port == GPIOF) bit = RCC_AHBENR_GPIOFEN;
  if (bit == 0u) return;  // not a port of this chip
  RCC->AHBENR |= bit;
  const uint32_t settle = RCC->AHBENR;  // read back: the clock is on before the port is touched
  static_cast<void>(settle);
}

void HAL_MspInit(void) {
  RCC->APB2ENR |= RCC_APB2ENR_SYSCFGEN;
  HAL_NVIC_SetPriority(SVC_IRQn, 0u, 0u);
  HAL_NVIC_SetPriority(PendSV_IRQn, 0u, 0u);
  HAL_NVIC_SetPriority(SysTick_IRQn, 0u, 0u);
}

void InitPorts(void) {
  PortClockEnable(GPIOC);
  PortClockEnable(GPIOF);

  GPIO_InitTypeDef init = {};
  init.Pin = HOST_RESET_STATE_PIN;
  init.Mode = GPIO_MODE_IT_FALLING;
  init.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(HOST_RESET_STATE_PORT, &init);

  // Latch high before the pin becomes an output: the host reset line never
  // sees a low level during start-up.
  HAL_GPIO_WritePin(HOST_RESET_PORT, HOST_RESET_PIN, GPIO_PIN_SET);
  init = {};
  init.Pin = HOST_RESET_PIN;
  init.Mode = GPIO_MODE_OUTPUT_OD;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(HOST_RESET_PORT, &init);

  init = {};
  init.Pin = CLOCK_PULSE_PIN;
  init.Mode = GPIO_MODE_IT_RISING;
  init.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(CLOCK_PULSE_PORT, &init);

  init = {};
  init.Pin = COLOUR_RELEASE_PIN | SPARE_INPUT_PIN;
  init.Mode = GPIO_MODE_INPUT;
  init.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOC, &init);
}

void InitLeds(void) {
  GPIO_InitTypeDef init = {};
  init.Mode = GPIO_MODE_OUTPUT_PP;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_LOW;

  PortClockEnable(LD13_PORT);
  init.Pin = LD13_PIN;
  HAL_GPIO_Init(LD13_PORT, &init);
  HAL_GPIO_WritePin(LD13_PORT, LD13_PIN, GPIO_PIN_SET);

  PortClockEnable(LD14_PORT);
  init.Pin = LD14_PIN;
  HAL_GPIO_Init(LD14_PORT, &init);
  HAL_GPIO_WritePin(LD14_PORT, LD14_PIN, GPIO_PIN_SET);
}

void SetLed_LD13(int on) { HAL_GPIO_WritePin(LD13_PORT, LD13_PIN, on != 0 ? GPIO_PIN_RESET : GPIO_PIN_SET); }

void SetLed_LD14(int on) { HAL_GPIO_WritePin(LD14_PORT, LD14_PIN, on != 0 ? GPIO_PIN_RESET : GPIO_PIN_SET); }

void Poll_IO_Pins(void) {
  if (ColorState == 0u && HAL_GPIO_ReadPin(COLOUR_RELEASE_PORT, COLOUR_RELEASE_PIN) == GPIO_PIN_RESET) {
    ColorState = 1u;
  }
}
