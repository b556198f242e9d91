#include "stm32f0xx_hal_msp.h"

#include "StatusColor.h"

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

  // The output latch is written high before the pin becomes an output, so
  // the LED does not flash while it is set up.
  PortClockEnable(LD13_PORT);
  init.Pin = LD13_PIN;
  HAL_GPIO_WritePin(LD13_PORT, LD13_PIN, GPIO_PIN_SET);
  HAL_GPIO_Init(LD13_PORT, &init);

  PortClockEnable(LD14_PORT);
  init.Pin = LD14_PIN;
  HAL_GPIO_WritePin(LD14_PORT, LD14_PIN, GPIO_PIN_SET);
  HAL_GPIO_Init(LD14_PORT, &init);
}

void Poll_IO_Pins(void) {
  if (ColorState == 0u && HAL_GPIO_ReadPin(COLOUR_RELEASE_PORT, COLOUR_RELEASE_PIN) == GPIO_PIN_RESET) {
    ColorState = 1u;
  }
}

#include "hal_uart.h"

// USART1 of the serial service port: PA9 TX, PA10 RX on alternate function 1.
void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  if (huart->Instance != USART1) return;
  PortClockEnable(GPIOA);
  GPIO_InitTypeDef init = {};
  init.Pin = GPIO_PIN_9 | GPIO_PIN_10;
  init.Mode = GPIO_MODE_AF_PP;
  init.Pull = GPIO_PULLUP;
  init.Speed = GPIO_SPEED_FREQ_HIGH;
  init.Alternate = GPIO_AF1_USART1;
  HAL_GPIO_Init(GPIOA, &init);
  RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
  const uint32_t settle = RCC->APB2ENR;  // read back: the clock is on before the USART is touched
  static_cast<void>(settle);
  HAL_NVIC_SetPriority(USART1_IRQn, 0u, 0u);
  HAL_NVIC_EnableIRQ(USART1_IRQn);
}

// ------------------------------------------------------------------ I2C
#include "hal_i2c.h"

// I2C1 (host bus): PB6 clock, PB7 data, open drain with pull-up, interrupt at
// priority 0. I2C2 (sensor bus): PB10 clock, PB11 data, open drain without
// pull (the board has pull-ups), polled.
void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c) {
  GPIO_InitTypeDef init = {};
  init.Mode = GPIO_MODE_AF_OD;
  init.Speed = GPIO_SPEED_FREQ_HIGH;
  if (hi2c->Instance == I2C1) {
    PortClockEnable(GPIOB);
    init.Pin = GPIO_PIN_6 | GPIO_PIN_7;
    init.Pull = GPIO_PULLUP;
    init.Alternate = GPIO_AF1_I2C1;
    HAL_GPIO_Init(GPIOB, &init);
    RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;
    const uint32_t settle = RCC->APB1ENR;  // the clock is on before the peripheral is touched
    static_cast<void>(settle);
    HAL_NVIC_SetPriority(I2C1_IRQn, 0u, 0u);
    HAL_NVIC_EnableIRQ(I2C1_IRQn);
  } else if (hi2c->Instance == I2C2) {
    PortClockEnable(GPIOB);
    init.Pin = GPIO_PIN_10 | GPIO_PIN_11;
    init.Pull = GPIO_NOPULL;
    init.Alternate = GPIO_AF1_I2C2;
    HAL_GPIO_Init(GPIOB, &init);
    RCC->APB1ENR |= RCC_APB1ENR_I2C2EN;
    const uint32_t settle = RCC->APB1ENR;
    static_cast<void>(settle);
  }
}
