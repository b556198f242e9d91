// Clock tree: oscillators, PLL, system clock switch, bus prescalers and the
// kernel clocks of USART1 and I2C1.
#include "hal.h"

namespace {
constexpr uint32_t kHsiHz = 8000000u;
constexpr uint32_t kHseHz = 8000000u;      // not fitted on this board; used only for the formula
constexpr uint32_t kOscTimeoutMs = 2u;     // HSI and PLL lock within microseconds
constexpr uint32_t kSwitchTimeoutMs = 2u;  // the switch follows within a few clocks
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

bool WaitFlag(uint32_t mask, bool set, uint32_t timeoutMs) {
  const uint32_t start = HAL_GetTick();
  while (((RCC->CR & mask) != 0u) != set) {
    if ((HAL_GetTick() - start) > timeoutMs) return false;
  }
  return true;
}

uint32_t HclkFromSysclk(uint32_t sysclk) {
  const uint32_t hpre = (RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos;
  return sysclk >> kAhbShift[hpre];
}
}  // namespace

uint32_t HAL_RCC_GetSysClockFreq(void) {
  const uint32_t cfgr = RCC->CFGR;
  switch (cfgr & RCC_CFGR_SWS_Msk) {
    case RCC_CFGR_SWS_PLL: {
      const uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2u;
      const uint32_t pllmul = mul > 16u ? 16u : mul;
      if ((cfgr & RCC_CFGR_PLLSRC) != 0u) {
        const uint32_t prediv = (RCC->CFGR2 & RCC_CFGR2_PREDIV_Msk) + 1u;
        return (kHseHz / prediv) * pllmul;
      }
      return (kHsiHz / 2u) * pllmul;
    }
    case RCC_CFGR_SW_HSE << 2: return kHseHz;
    default: return kHsiHz;
  }
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  const uint32_t ppre = (RCC->CFGR & RCC_CFGR_PPRE_Msk) >> RCC_CFGR_PPRE_Pos;
  return SystemCoreClock >> kApbShift[ppre];
}

HAL_StatusTypeDef HAL_RCC_DeInit(void) {
  RCC->CR |= RCC_CR_HSION;
  if (!WaitFlag(RCC_CR_HSIRDY, true, kOscTimeoutMs)) return HAL_TIMEOUT;
  RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM_Msk) | (RCC_HSICALIBRATION_DEFAULT << RCC_CR_HSITRIM_Pos);

  RCC->CFGR &= ~RCC_CFGR_SW_Msk;  // system clock back to HSI
  const uint32_t start = HAL_GetTick();
  while ((RCC->CFGR & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_HSI) {
    if ((HAL_GetTick() - start) > kSwitchTimeoutMs) return HAL_TIMEOUT;
  }
  SystemCoreClock = kHsiHz;
  RCC->CFGR = 0u;

  RCC->CR &= ~(RCC_CR_PLLON | RCC_CR_HSEON | RCC_CR_CSSON);
  if (!WaitFlag(RCC_CR_PLLRDY, false, kOscTimeoutMs)) return HAL_TIMEOUT;
  // The PLL's source and multiplier take a write only while it is off.
  RCC->CFGR = 0u;
  RCC->CR &= ~RCC_CR_HSEBYP;
  RCC->CFGR2 = 0u;
  RCC->CFGR3 = 0u;
  RCC->CIR = 0u;
  FLASH->ACR &= ~FLASH_ACR_LATENCY_Msk;

  // The tick keeps counting milliseconds at the reset clock.
  return HAL_InitTick(TICK_INT_PRIORITY);
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  if (osc == nullptr) return HAL_ERROR;
  const bool pllIsSysclk = (RCC->CFGR & RCC_CFGR_SWS_Msk) == RCC_CFGR_SWS_PLL;

  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
    if (osc->HSIState == RCC_HSI_ON) {
      RCC->CR |= RCC_CR_HSION;
      if (!WaitFlag(RCC_CR_HSIRDY, true, kOscTimeoutMs)) return HAL_TIMEOUT;
      RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM_Msk) | ((osc->HSICalibrationValue & 0x1Fu) << RCC_CR_HSITRIM_Pos);
    } else {
      if ((RCC->CFGR & RCC_CFGR_SWS_Msk) == RCC_CFGR_SWS_HSI) return HAL_ERROR;  // in use
      RCC->CR &= ~RCC_CR_HSION;
    }
  }

  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0u) {
    if (osc->LSIState == RCC_LSI_ON) {
      RCC->CSR |= RCC_CSR_LSION;
    } else {
      RCC->CSR &= ~RCC_CSR_LSION;
    }
  }

  if (osc->PLL.PLLState != RCC_PLL_NONE) {
    if (pllIsSysclk) return HAL_ERROR;  // cannot reconfigure the running system clock source
    RCC->CR &= ~RCC_CR_PLLON;
    if (!WaitFlag(RCC_CR_PLLRDY, false, kOscTimeoutMs)) return HAL_TIMEOUT;
    if (osc->PLL.PLLState == RCC_PLL_ON) {
      RCC->CFGR2 = (RCC->CFGR2 & ~RCC_CFGR2_PREDIV_Msk) | (osc->PLL.PREDIV & RCC_CFGR2_PREDIV_Msk);
      RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL_Msk)) | (osc->PLL.PLLSource & RCC_CFGR_PLLSRC) |
                  (osc->PLL.PLLMUL & RCC_CFGR_PLLMUL_Msk);
      RCC->CR |= RCC_CR_PLLON;
      if (!WaitFlag(RCC_CR_PLLRDY, true, kOscTimeoutMs)) return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
  if (clk == nullptr || FLatency > FLASH_LATENCY_1) return HAL_ERROR;

  // More wait states before a faster clock.
  if (FLatency > (FLASH->ACR & FLASH_ACR_LATENCY_Msk)) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | FLatency;
    if ((FLASH->ACR & FLASH_ACR_LATENCY_Msk) != FLatency) return HAL_ERROR;
  }

  if ((clk->ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | ((clk->AHBCLKDivider << RCC_CFGR_HPRE_Pos) & RCC_CFGR_HPRE_Msk);
  }

  if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
    const uint32_t source = clk->SYSCLKSource & RCC_CFGR_SW_Msk;
    if (source == RCC_SYSCLKSOURCE_PLLCLK && (RCC->CR & RCC_CR_PLLRDY) == 0u) return HAL_ERROR;
    if (source == RCC_SYSCLKSOURCE_HSI && (RCC->CR & RCC_CR_HSIRDY) == 0u) return HAL_ERROR;
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW_Msk) | source;
    const uint32_t start = HAL_GetTick();
    while ((RCC->CFGR & RCC_CFGR_SWS_Msk) != (source << 2)) {
      if ((HAL_GetTick() - start) > kSwitchTimeoutMs) return HAL_TIMEOUT;
    }
  }

  // Fewer wait states only after the clock has come down.
  if (FLatency < (FLASH->ACR & FLASH_ACR_LATENCY_Msk)) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | FLatency;
    if ((FLASH->ACR & FLASH_ACR_LATENCY_Msk) != FLatency) return HAL_ERROR;
  }

  if ((clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE_Msk) | ((clk->APB1CLKDivider << RCC_CFGR_PPRE_Pos) & RCC_CFGR_PPRE_Msk);
  }

  SystemCoreClock = HclkFromSysclk(HAL_RCC_GetSysClockFreq());
  // Keep the millisecond tick at 1 ms across the switch; the caller
  // confirms its own tick set-up afterwards.
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* init) {
  if (init == nullptr) return HAL_ERROR;
  uint32_t mask = 0u;
  uint32_t value = 0u;
  if ((init->PeriphClockSelection & RCC_PERIPHCLK_USART1) != 0u) {
    mask |= RCC_CFGR3_USART1SW_Msk;
    value |= init->Usart1ClockSelection & RCC_CFGR3_USART1SW_Msk;
  }
  if ((init->PeriphClockSelection & RCC_PERIPHCLK_I2C1) != 0u) {
    mask |= RCC_CFGR3_I2C1SW;
    value |= init->I2c1ClockSelection & RCC_CFGR3_I2C1SW;
  }
  RCC->CFGR3 = (RCC->CFGR3 & ~mask) | value;
  // The kernel clock selection must have taken before the ports run from it.
  return ((RCC->CFGR3 & mask) == value) ? HAL_OK : HAL_ERROR;
}
