// UART initialisation and flag waits, on the USART registers only.
#include "hal_uart.h"

namespace {
// Core clocks between two looks at a flag: short against a character time
// (about 14,000 core clocks at 38400 Bd and 48 MHz), and virtual time moves.
constexpr uint32_t kFlagPollCycles = 64u;

constexpr uint32_t kHsiHz = 8000000u;
constexpr uint32_t kLseHz = 32768u;

// The USART1 kernel clock as RCC_CFGR3.USART1SW selects it.
uint32_t Usart1KernelClock(void) {
  switch (RCC->CFGR3 & RCC_CFGR3_USART1SW_Msk) {
    case RCC_CFGR3_USART1SW_SYSCLK: return HAL_RCC_GetSysClockFreq();
    case RCC_CFGR3_USART1SW_LSE: return kLseHz;
    case RCC_CFGR3_USART1SW_HSI: return kHsiHz;
    default: return HAL_RCC_GetPCLK1Freq();
  }
}

uint32_t KernelClockOf(const USART_TypeDef* instance) {
  // USART1 is the only USART of the board; others would run from PCLK.
  return instance == USART1 ? Usart1KernelClock() : HAL_RCC_GetPCLK1Freq();
}
}  // namespace

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) { static_cast<void>(huart); }

HAL_StatusTypeDef UART_WaitOnFlagUntilTimeout(UART_HandleTypeDef* huart, uint32_t Flag, FlagStatus Status,
                                              uint32_t Tickstart, uint32_t Timeout) {
  USART_TypeDef* const usart = huart->Instance;
  for (;;) {
    const FlagStatus now = ((usart->ISR & Flag) == Flag) ? SET : RESET;
    if (now != Status) return HAL_OK;
    if (Timeout != HAL_MAX_DELAY && (Timeout == 0u || (HAL_GetTick() - Tickstart) > Timeout)) {
      // An interrupt between the look and the clock may have used up the
      // whole time-out: the flag decides once more before giving up.
      if ((((usart->ISR & Flag) == Flag) ? SET : RESET) != Status) return HAL_OK;
      // Give up: no interrupt may keep firing for a transfer nobody serves.
      usart->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_TXEIE);
      usart->CR3 &= ~USART_CR3_EIE;
      huart->gState = HAL_UART_STATE_READY;
      huart->RxState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
    BusyWaitCycles(kFlagPollCycles);
  }
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance == nullptr || huart->Init.BaudRate == 0u) return HAL_ERROR;
  if (huart->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(huart);  // pins, clock, interrupt
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef* const usart = huart->Instance;

  usart->CR1 &= ~USART_CR1_UE;  // format and baud rate change only while disabled

  const uint32_t cr1Fields = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8;
  const uint32_t cr1 = huart->Init.WordLength | huart->Init.Parity | huart->Init.Mode | huart->Init.OverSampling;
  usart->CR1 = (usart->CR1 & ~cr1Fields) | (cr1 & cr1Fields);
  usart->CR2 = (usart->CR2 & ~USART_CR2_STOP_Msk) | (huart->Init.StopBits & USART_CR2_STOP_Msk);
  const uint32_t cr3Fields = USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT;
  usart->CR3 = (usart->CR3 & ~cr3Fields) | ((huart->Init.HwFlowCtl | huart->Init.OneBitSampling) & cr3Fields);

  // Baud rate divider, rounded to the nearest. By 8, BRR[2:0] holds USARTDIV[3:1].
  const uint32_t clock = KernelClockOf(usart);
  const uint32_t baud = huart->Init.BaudRate;
  if (huart->Init.OverSampling == UART_OVERSAMPLING_8) {
    const uint32_t div = (2u * clock + baud / 2u) / baud;
    usart->BRR = (div & 0xFFF0u) | ((div & 0xFu) >> 1);
  } else {
    usart->BRR = ((clock + baud / 2u) / baud) & 0xFFFFu;
  }

  usart->CR1 |= USART_CR1_UE;

  // The USART acknowledges TE and RE once it has taken them.
  const uint32_t tickstart = HAL_GetTick();
  if ((huart->Init.Mode & USART_CR1_TE) != 0u &&
      UART_WaitOnFlagUntilTimeout(huart, USART_ISR_TEACK, RESET, tickstart, UART_ENABLE_ACK_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  if ((huart->Init.Mode & USART_CR1_RE) != 0u &&
      UART_WaitOnFlagUntilTimeout(huart, USART_ISR_REACK, RESET, tickstart, UART_ENABLE_ACK_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}
