// Start-up, millisecond tick, delays, interrupt controller and system reset.
#include "hal.h"

volatile uint32_t uwTick = 0;
uint32_t SystemCoreClock = 8000000u;  // HSI after reset

namespace {
uint32_t g_tickPriority = TICK_INT_PRIORITY;

// Programs the counter for `ticks` core clocks per interrupt; no read-back.
void SysTickProgram(uint32_t ticks) {
  SysTick->LOAD = (ticks - 1u) & SysTick_LOAD_Msk;
  SysTick->VAL = 0u;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}

// Byte lane of an IRQ's priority in its IPR word; only bits 7:6 are implemented.
constexpr uint32_t PrioShift(int irq) { return (static_cast<uint32_t>(irq) & 3u) * 8u; }
}  // namespace

extern "C" void SystemInit(void) {
  // Back to the reset clock configuration: HSI on, system clock from HSI,
  // prescalers 1, PLL and HSE off, no clock interrupts.
  RCC->CR |= RCC_CR_HSION;
  RCC->CFGR &= ~(RCC_CFGR_SW_Msk | RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE_Msk);
  RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR &= ~RCC_CR_HSEBYP;
  RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL_Msk);
  RCC->CFGR2 &= ~RCC_CFGR2_PREDIV_Msk;
  RCC->CFGR3 &= ~(RCC_CFGR3_USART1SW_Msk | RCC_CFGR3_I2C1SW);
  RCC->CIR = 0u;
  SystemCoreClock = 8000000u;
}

HAL_StatusTypeDef HAL_Init(void) {
  FLASH->ACR |= FLASH_ACR_PRFTBE;
  const HAL_StatusTypeDef status = HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return status;
}

__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_MspDeInit(void) {}

HAL_StatusTypeDef HAL_DeInit(void) {
  RCC->APB1RSTR = 0xFFFFFFFFu;
  RCC->APB1RSTR = 0u;
  RCC->APB2RSTR = 0xFFFFFFFFu;
  RCC->APB2RSTR = 0u;
  RCC->AHBRSTR = 0xFFFFFFFFu;
  RCC->AHBRSTR = 0u;
  HAL_MspDeInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  const uint32_t ticks = SystemCoreClock / 1000u;
  if (ticks == 0u || (ticks - 1u) > SysTick_LOAD_Msk) return HAL_ERROR;
  SysTickProgram(ticks);
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
  g_tickPriority = TickPriority;
  return HAL_OK;
}

void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) wait += 1u;  // at least the requested time, as the tick may be about to move
  if (Delay == 0u) return;
  while ((HAL_GetTick() - start) < wait) {
    __WFI();  // the tick interrupt wakes the core every millisecond
  }
}

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
  if (TicksNumb == 0u || (TicksNumb - 1u) > SysTick_LOAD_Msk) return 1u;
  SysTickProgram(TicksNumb);
  HAL_NVIC_SetPriority(SysTick_IRQn, g_tickPriority, 0u);
  // Confirm the counter took its reload before the timebase relies on it.
  const uint32_t loaded = SysTick->LOAD;
  return (loaded == ((TicksNumb - 1u) & SysTick_LOAD_Msk)) ? 0u : 1u;
}

void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource) {
  if (CLKSource == SYSTICK_CLKSOURCE_HCLK) {
    SysTick->CTRL |= SysTick_CTRL_CLKSOURCE;
  } else {
    SysTick->CTRL &= ~SysTick_CTRL_CLKSOURCE;
  }
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  const uint32_t value = (PreemptPriority & 3u) << 6;  // two priority bits on the M0
  const int irq = static_cast<int>(IRQn);
  if (irq >= 0) {
    const uint32_t shift = PrioShift(irq);
    uint32_t ipr = NVIC->IPR[irq >> 2];
    ipr = (ipr & ~(0xFFu << shift)) | (value << shift);
    NVIC->IPR[irq >> 2] = ipr;
  } else {
    // System handlers: SVCall in SHPR2 (exception 11), PendSV and SysTick in SHPR3 (14, 15).
    const int exception = irq + 16;
    const int word = (exception >> 2) - 2;  // 11 -> SHPR[0], 14 and 15 -> SHPR[1]
    if (word < 0 || word > 1) return;
    const uint32_t shift = PrioShift(exception);
    uint32_t shpr = SCB->SHPR[word];
    shpr = (shpr & ~(0xFFu << shift)) | (value << shift);
    SCB->SHPR[word] = shpr;
  }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (static_cast<int>(IRQn) >= 0) NVIC->ISER = 1u << (static_cast<uint32_t>(IRQn) & 31u);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (static_cast<int>(IRQn) >= 0) {
    NVIC->ICER = 1u << (static_cast<uint32_t>(IRQn) & 31u);
    __DSB();
    __ISB();
  }
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
  if (static_cast<int>(IRQn) >= 0) NVIC->ICPR = 1u << (static_cast<uint32_t>(IRQn) & 31u);
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) {
  if (static_cast<int>(IRQn) < 0) return 0u;
  const uint32_t pending = NVIC->ISPR;
  return (pending >> (static_cast<uint32_t>(IRQn) & 31u)) & 1u;
}

void HAL_NVIC_SystemReset(void) {
  __DSB();
  SCB->AIRCR = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ;
  __DSB();
  for (;;) {
    __NOP();  // the reset takes effect within a few cycles
  }
}
