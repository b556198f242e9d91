#include "System.h"

#include "DebugGPIO.h"
#include "IWDG.h"
#include "RetryLadder.h"
#include "hal.h"
#include "store/RestartReason.h"

namespace {

// System fault handler: waits for the independent watchdog, or resets.
[[noreturn]] void Error_Handler(void) {
  if (DebugGPIOEnabled) SetDebugGPIO_SCLK_ERR(1);
  WaitForRestart();
}

[[noreturn]] void ClockSetupFailed(uint8_t reason) {
  StoreSetupFailureReason(reason);
  Error_Handler();
}

}  // namespace

void SystemClock_Config(void) {
  if (DebugGPIOEnabled) SetDebugGPIO_SCLK_ERR(0);
  (void)HAL_RCC_DeInit();

  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = 16u;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  osc.PLL.PLLMUL = RCC_PLL_MUL12;
  osc.PLL.PREDIV = RCC_PREDIV_DIV1;
  if (!RunRetryLadder([&osc] { return HAL_RCC_OscConfig(&osc); }, SysClkErrHdlCnt)) {
    ClockSetupFailed(kRestartClockSetup);
  }

  RCC_ClkInitTypeDef clk = {};
  clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV1;
  if (!RunRetryLadder([&clk] { return HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1); }, SysClkErrHdlCnt)) {
    ClockSetupFailed(kRestartClockSetup);
  }

  RCC_PeriphCLKInitTypeDef periph = {};
  periph.PeriphClockSelection = RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_I2C1;
  periph.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK1;
  periph.I2c1ClockSelection = RCC_I2C1CLKSOURCE_SYSCLK;
  if (!RunRetryLadder([&periph] { return HAL_RCCEx_PeriphCLKConfig(&periph); }, SysClkErrHdlCnt)) {
    ClockSetupFailed(kRestartClockSetup);
  }

  const bool tickOk = RunRetryLadder(
      [] {
        if (HAL_SYSTICK_Config(HAL_RCC_GetHCLKFreq() / 1000u) != 0u) return HAL_ERROR;
        HAL_SYSTICK_CLKSourceConfig(SYSTICK_CLKSOURCE_HCLK);
        HAL_NVIC_SetPriority(SysTick_IRQn, 0u, 0u);
        return HAL_OK;
      },
      SysTickErrHdlCnt);
  if (!tickOk) ClockSetupFailed(kRestartTickSetup);
}

void WaitForRestart(void) {
  if (IWDGEnabled) {
    for (;;) {
      __WFI();  // interrupts go on as they are; no refresh comes any more
    }
  }
  HAL_NVIC_SystemReset();
}

void InitInterrupts(void) {
  HAL_NVIC_SetPriority(EXTI4_15_IRQn, 3u, 0u);
  HAL_NVIC_EnableIRQ(EXTI4_15_IRQn);
}
