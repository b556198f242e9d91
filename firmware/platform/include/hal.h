// Our HAL-shaped operations: the platform boundary every firmware module
// calls. Implemented in platform/hal against the registers of stm32f05x.h
// only, so the same code runs on the chip and on the simulated chip.
// Peripheral drivers with their own handles live in hal_uart.h, hal_i2c.h
// and hal_tim.h.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "cmsis_intrinsics.h"
#include "stm32f05x.h"

typedef enum { HAL_OK = 0x00u, HAL_ERROR = 0x01u, HAL_BUSY = 0x02u, HAL_TIMEOUT = 0x03u } HAL_StatusTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFu

// ------------------------------------------------------------------ core clock
extern uint32_t SystemCoreClock;  // HCLK in Hz, kept current by the RCC operations

extern "C" void SystemInit(void);  // clock tree back to the reset state (8 MHz HSI)

// ------------------------------------------------------------------ tick
extern volatile uint32_t uwTick;  // milliseconds since start, counted by the tick interrupt
#define TICK_INT_PRIORITY 0u

HAL_StatusTypeDef HAL_Init(void);    // prefetch on, 1 ms tick, then HAL_MspInit
HAL_StatusTypeDef HAL_DeInit(void);  // all peripherals reset, HAL_MspDeInit
void HAL_MspInit(void);              // board hook, defined by the firmware
void HAL_MspDeInit(void);            // board hook (weak default does nothing)
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
inline void HAL_IncTick(void) { uwTick = uwTick + 1u; }
inline uint32_t HAL_GetTick(void) { return uwTick; }
void HAL_Delay(uint32_t Delay);  // waits at least Delay ms (sleeping between ticks)

// ------------------------------------------------------------------ NVIC, SysTick, reset
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn);
uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn);
[[noreturn]] void HAL_NVIC_SystemReset(void);

#define SYSTICK_CLKSOURCE_HCLK_DIV8 0x0u
#define SYSTICK_CLKSOURCE_HCLK 0x4u
// Reload = TicksNumb - 1, counter enabled with its interrupt. 0 on success,
// 1 when the reload does not fit or did not take.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);
void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource);

// ------------------------------------------------------------------ RCC
#define RCC_OSCILLATORTYPE_NONE 0x0u
#define RCC_OSCILLATORTYPE_HSE 0x1u
#define RCC_OSCILLATORTYPE_HSI 0x2u
#define RCC_OSCILLATORTYPE_LSI 0x8u
#define RCC_HSE_OFF 0x0u
#define RCC_HSI_OFF 0x0u
#define RCC_HSI_ON 0x1u
#define RCC_LSI_OFF 0x0u
#define RCC_LSI_ON 0x1u
#define RCC_HSICALIBRATION_DEFAULT 16u
#define RCC_PLL_NONE 0x0u
#define RCC_PLL_OFF 0x1u
#define RCC_PLL_ON 0x2u
#define RCC_PLLSOURCE_HSI 0x0u  // HSI / 2
#define RCC_PLLSOURCE_HSE RCC_CFGR_PLLSRC
#define RCC_PLL_MUL(n) ((uint32_t)((n)-2u) << RCC_CFGR_PLLMUL_Pos)  // n = 2..16
#define RCC_PLL_MUL12 RCC_PLL_MUL(12)
#define RCC_PREDIV_DIV1 0x0u

typedef struct {
  uint32_t PLLState;   // RCC_PLL_NONE / OFF / ON
  uint32_t PLLSource;  // RCC_PLLSOURCE_*
  uint32_t PLLMUL;     // RCC_PLL_MULn
  uint32_t PREDIV;     // RCC_PREDIV_DIVn
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_* ORed
  uint32_t HSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;  // 0..31
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

#define RCC_CLOCKTYPE_SYSCLK 0x1u
#define RCC_CLOCKTYPE_HCLK 0x2u
#define RCC_CLOCKTYPE_PCLK1 0x4u
#define RCC_SYSCLKSOURCE_HSI RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_PLLCLK RCC_CFGR_SW_PLL
#define RCC_SYSCLK_DIV1 0x0u
#define RCC_HCLK_DIV1 0x0u
#define FLASH_LATENCY_0 0x0u
#define FLASH_LATENCY_1 0x1u

typedef struct {
  uint32_t ClockType;       // RCC_CLOCKTYPE_* ORed
  uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_*
  uint32_t AHBCLKDivider;   // HPRE field value (RCC_SYSCLK_DIV1)
  uint32_t APB1CLKDivider;  // PPRE field value (RCC_HCLK_DIV1)
} RCC_ClkInitTypeDef;

#define RCC_PERIPHCLK_USART1 0x1u
#define RCC_PERIPHCLK_I2C1 0x20u
#define RCC_USART1CLKSOURCE_PCLK1 RCC_CFGR3_USART1SW_PCLK
#define RCC_USART1CLKSOURCE_SYSCLK RCC_CFGR3_USART1SW_SYSCLK
#define RCC_USART1CLKSOURCE_HSI RCC_CFGR3_USART1SW_HSI
#define RCC_I2C1CLKSOURCE_HSI 0x0u
#define RCC_I2C1CLKSOURCE_SYSCLK RCC_CFGR3_I2C1SW

typedef struct {
  uint32_t PeriphClockSelection;  // RCC_PERIPHCLK_* ORed
  uint32_t Usart1ClockSelection;
  uint32_t I2c1ClockSelection;
} RCC_PeriphCLKInitTypeDef;

HAL_StatusTypeDef HAL_RCC_DeInit(void);
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);

// ------------------------------------------------------------------ GPIO
#define GPIO_PIN_0 ((uint16_t)0x0001u)
#define GPIO_PIN_1 ((uint16_t)0x0002u)
#define GPIO_PIN_2 ((uint16_t)0x0004u)
#define GPIO_PIN_3 ((uint16_t)0x0008u)
#define GPIO_PIN_4 ((uint16_t)0x0010u)
#define GPIO_PIN_5 ((uint16_t)0x0020u)
#define GPIO_PIN_6 ((uint16_t)0x0040u)
#define GPIO_PIN_7 ((uint16_t)0x0080u)
#define GPIO_PIN_8 ((uint16_t)0x0100u)
#define GPIO_PIN_9 ((uint16_t)0x0200u)
#define GPIO_PIN_10 ((uint16_t)0x0400u)
#define GPIO_PIN_11 ((uint16_t)0x0800u)
#define GPIO_PIN_12 ((uint16_t)0x1000u)
#define GPIO_PIN_13 ((uint16_t)0x2000u)
#define GPIO_PIN_14 ((uint16_t)0x4000u)
#define GPIO_PIN_15 ((uint16_t)0x8000u)

// Mode encoding (ours): bits 1:0 MODER value, bit 4 open drain,
// bit 8 interrupt on rising edge, bit 9 on falling edge.
#define GPIO_MODE_INPUT 0x000u
#define GPIO_MODE_OUTPUT_PP 0x001u
#define GPIO_MODE_OUTPUT_OD 0x011u
#define GPIO_MODE_AF_PP 0x002u
#define GPIO_MODE_AF_OD 0x012u
#define GPIO_MODE_ANALOG 0x003u
#define GPIO_MODE_IT_RISING 0x100u
#define GPIO_MODE_IT_FALLING 0x200u
#define GPIO_MODE_IT_RISING_FALLING 0x300u

#define GPIO_NOPULL 0x0u
#define GPIO_PULLUP 0x1u
#define GPIO_PULLDOWN 0x2u

#define GPIO_SPEED_FREQ_LOW 0x0u
#define GPIO_SPEED_FREQ_MEDIUM 0x1u
#define GPIO_SPEED_FREQ_HIGH 0x3u

#define GPIO_AF1_USART1 0x1u
#define GPIO_AF1_I2C1 0x1u
#define GPIO_AF1_I2C2 0x1u
#define GPIO_AF2_TIM2 0x2u

typedef struct {
  uint32_t Pin;        // GPIO_PIN_* ORed
  uint32_t Mode;       // GPIO_MODE_*
  uint32_t Pull;       // GPIO_NOPULL / PULLUP / PULLDOWN
  uint32_t Speed;      // GPIO_SPEED_FREQ_*
  uint32_t Alternate;  // alternate function number for the AF modes
} GPIO_InitTypeDef;

typedef enum { GPIO_PIN_RESET = 0u, GPIO_PIN_SET = 1u } GPIO_PinState;

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// For a pending EXTI line among GPIO_Pin: clear it, then HAL_GPIO_EXTI_Callback.
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);  // firmware hook (weak default)

// ------------------------------------------------------------------ IWDG
#define IWDG_PRESCALER_4 0x0u
#define IWDG_PRESCALER_8 0x1u
#define IWDG_PRESCALER_16 0x2u
#define IWDG_PRESCALER_32 0x3u
#define IWDG_PRESCALER_64 0x4u
#define IWDG_PRESCALER_128 0x5u
#define IWDG_PRESCALER_256 0x6u
#define IWDG_WINDOW_DISABLE 0xFFFu

typedef struct {
  uint32_t Prescaler;  // IWDG_PRESCALER_*
  uint32_t Reload;     // 0..0xFFF
  uint32_t Window;     // 0..0xFFF, IWDG_WINDOW_DISABLE for none
} IWDG_InitTypeDef;

typedef struct {
  IWDG_TypeDef* Instance;
  IWDG_InitTypeDef Init;
} IWDG_HandleTypeDef;

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg);   // LSI on, prescaler and reload loaded
HAL_StatusTypeDef HAL_IWDG_Start(IWDG_HandleTypeDef* hiwdg);  // counter runs; it cannot be stopped
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg);
