// Debug error pins: four outputs that show which set-up failed.
#pragma once
#include <stdint.h>

#include "hal.h"

extern uint8_t DebugGPIOEnabled;  // build-time switch, off by default
extern GPIO_TypeDef* const DebugGPIOPort[4];
extern const uint16_t DebugGPIOPin[4];

void InitDebugGPIO(void);
void SetDebugGPIO_PWM_ERR(int level);   // index 0, PB12
void SetDebugGPIO_SCLK_ERR(int level);  // index 1, PB8
void SetDebugGPIO_UART_ERR(int level);  // index 2, PA0
void SetDebugGPIO_IWDG_ERR(int level);  // index 3, PC5
