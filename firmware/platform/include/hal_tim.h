// Our HAL-shaped timer operations for PWM output: time base set-up, one
// output-compare channel in a PWM mode, and starting a channel. Written
// against the TIM registers of stm32f05x.h only.
#pragma once
#include <stdint.h>

#include "hal.h"

typedef struct {
  uint32_t Prescaler;          // PSC: counter clock = timer clock / (Prescaler + 1)
  uint32_t CounterMode;        // TIM_COUNTERMODE_UP
  uint32_t Period;             // ARR: one period is Period + 1 counts
  uint32_t ClockDivision;      // TIM_CLOCKDIVISION_DIV1
  uint32_t RepetitionCounter;  // advanced timers only; 0
  uint32_t AutoReloadPreload;  // TIM_AUTORELOAD_PRELOAD_DISABLE / ENABLE
} TIM_Base_InitTypeDef;

typedef enum {
  HAL_TIM_STATE_RESET = 0x00u,  // never initialised: the next HAL_TIM_PWM_Init runs HAL_TIM_PWM_MspInit
  HAL_TIM_STATE_READY = 0x01u,
  HAL_TIM_STATE_BUSY = 0x02u,
  HAL_TIM_STATE_ERROR = 0x04u
} HAL_TIM_StateTypeDef;

typedef struct {
  TIM_TypeDef* Instance;
  TIM_Base_InitTypeDef Init;
  volatile HAL_TIM_StateTypeDef State;
} TIM_HandleTypeDef;

typedef struct {
  uint32_t OCMode;        // TIM_OCMODE_*
  uint32_t Pulse;         // compare value (CCR)
  uint32_t OCPolarity;    // TIM_OCPOLARITY_HIGH / LOW
  uint32_t OCNPolarity;   // complementary output (not on TIM2); 0
  uint32_t OCFastMode;    // TIM_OCFAST_DISABLE / ENABLE
  uint32_t OCIdleState;   // advanced timers only; 0
  uint32_t OCNIdleState;  // advanced timers only; 0
} TIM_OC_InitTypeDef;

// Channel codes: the channel's offset in the compare registers (4 x index).
#define TIM_CHANNEL_1 0x0u
#define TIM_CHANNEL_2 0x4u
#define TIM_CHANNEL_3 0x8u
#define TIM_CHANNEL_4 0xCu

#define TIM_COUNTERMODE_UP 0x0u
#define TIM_CLOCKDIVISION_DIV1 0x0u
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x0u
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE

#define TIM_OCMODE_TIMING (0u << TIM_CCMR_OCM_Pos)
#define TIM_OCMODE_ACTIVE (1u << TIM_CCMR_OCM_Pos)
#define TIM_OCMODE_INACTIVE (2u << TIM_CCMR_OCM_Pos)
#define TIM_OCMODE_TOGGLE (3u << TIM_CCMR_OCM_Pos)
#define TIM_OCMODE_FORCED_INACTIVE (4u << TIM_CCMR_OCM_Pos)
#define TIM_OCMODE_FORCED_ACTIVE (5u << TIM_CCMR_OCM_Pos)
#define TIM_OCMODE_PWM1 (6u << TIM_CCMR_OCM_Pos)
#define TIM_OCMODE_PWM2 (7u << TIM_CCMR_OCM_Pos)
#define TIM_OCPOLARITY_HIGH 0x0u
#define TIM_OCPOLARITY_LOW 0x1u
#define TIM_OCFAST_DISABLE 0x0u
#define TIM_OCFAST_ENABLE TIM_CCMR_OCFE

// Counter stopped, time base applied (ARR, PSC, counting up, clock division),
// registers loaded by an update event. HAL_TIM_PWM_MspInit runs on the first
// initialisation of a handle. HAL_ERROR when the timer does not take the
// period (no clock) or the settings are out of range.
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim);  // board hook (clock, pins)
// The channel's output disabled, mode, compare preload and polarity set, the
// compare value written; it takes effect at the next update event.
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel);
// Output of the channel enabled, counter running.
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel);
