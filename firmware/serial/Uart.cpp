// USART1 line driver: interrupt reception into the ring of lines, the
// initialisation with its retry ladder, the stall check and the blocking
// output primitives.
#include "Uart.h"

#include <stdio.h>
#include <string.h>

#include "core/DebugGPIO.h"
#include "core/IWDG.h"  // the error counters
#include "core/RetryLadder.h"
#include "core/System.h"
#include "core/Timers.h"
#include "core/stm32f0xx_hal_msp.h"
#include "store/RestartReason.h"

SerialHostTypeDef SerialHost = {};
UART_HandleTypeDef huart1 = {};
volatile uint16_t SerialHostGeneration = 0;

namespace {
constexpr uint32_t kSendTimeoutMs = 100u;
constexpr uint16_t kReceiveSize = 100u;  // informational: reception never uses the buffered receive
constexpr uint8_t kLineFeed = 0x0Au;

// All interrupts masked, restoring the caller's mask afterwards (the
// re-initialisation also runs inside the host-reset pin interrupt).
uint32_t MaskInterrupts(void) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  return primask;
}
void RestoreInterrupts(uint32_t primask) { __set_PRIMASK(primask); }

bool Usart1Clocked(void) { return (RCC->APB2ENR & RCC_APB2ENR_USART1EN) != 0u; }

// The port could not be brought up: leave the reason and wait for the reset.
[[noreturn]] void UartSetupFailed(void) {
  StoreSetupFailureReason(kRestartSerialSetup);
  if (DebugGPIOEnabled) SetDebugGPIO_UART_ERR(1);
  WaitForRestart();
}
}  // namespace

// ------------------------------------------------------------------ receive

void HandleUartRxErrors(UART_HandleTypeDef* huart) {
  USART_TypeDef* const usart = huart->Instance;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  const uint32_t isr = usart->ISR;
  const uint32_t cr1 = usart->CR1;
  const uint32_t cr3 = usart->CR3;
  uint32_t error = HAL_UART_ERROR_NONE;
  if ((isr & USART_ISR_PE) != 0u && (cr1 & USART_CR1_PEIE) != 0u) {
    usart->ICR = USART_ICR_PECF;
    error |= HAL_UART_ERROR_PE;
  }
  if ((cr3 & USART_CR3_EIE) != 0u) {
    if ((isr & USART_ISR_FE) != 0u) {
      usart->ICR = USART_ICR_FECF;
      error |= HAL_UART_ERROR_FE;
    }
    if ((isr & USART_ISR_NF) != 0u) {
      usart->ICR = USART_ICR_NCF;
      error |= HAL_UART_ERROR_NE;
    }
    if ((isr & USART_ISR_ORE) != 0u) {
      usart->ICR = USART_ICR_ORECF;
      error |= HAL_UART_ERROR_ORE;
    }
  }
  huart->ErrorCode = error;
}

extern "C" void USART1_IRQHandler(void) {
  HandleUartRxErrors(&huart1);
  const uint32_t isr = USART1->ISR;
  const uint32_t cr1 = USART1->CR1;
  if ((isr & USART_ISR_RXNE) == 0u || (cr1 & USART_CR1_RXNEIE) == 0u) return;
  const uint8_t c = static_cast<uint8_t>(USART1->RDR & 0xFFu);

  if (huart1.ErrorCode != HAL_UART_ERROR_NONE) {
    huart1.gState = HAL_UART_STATE_READY;
    huart1.RxState = HAL_UART_STATE_READY;
    return;  // the damaged character is dropped; reception stays armed
  }
  if (SerialHost.UsedBuffer >= kSerialSlots) return;  // every slot holds a waiting line

  // The write index is kept in range even if memory was disturbed.
  const uint8_t w = static_cast<uint8_t>(SerialHost.ActiveBufferWrite % kSerialSlots);
  const uint16_t n = SerialHost.Size[w];
  if (n < kSerialSlotStored) {
    SerialHost.Buffer[w][n] = c;
    SerialHost.Size[w] = static_cast<uint16_t>(n + 1u);
    if (c == kLineFeed) {
      SerialHost.Size[w] = n;
      SerialHost.Buffer[w][n] = 0u;
      SerialHost.Complete[w] = 1u;
      SerialHost.UsedBuffer = static_cast<uint8_t>(SerialHost.UsedBuffer + 1u);
      SerialHost.ActiveBufferWrite = static_cast<uint8_t>((w + 1u) % kSerialSlots);
    }
  } else if (c == kLineFeed) {
    SerialHost.Size[w] = 0u;  // over-long line: discarded, the slot fills again from its start
  }
}

void ClearSerialBuffer(SerialHostTypeDef* ring) {
  ring->ActiveBufferWrite = 0u;
  ring->ActiveBufferRead = 0u;
  ring->UsedBuffer = 0u;
  for (uint8_t i = 0; i < kSerialSlots; ++i) {
    ring->Size[i] = 0u;
    ring->Complete[i] = 0u;
    memset(ring->Buffer[i], 0, kSerialSlotStored);
  }
  SerialHostGeneration = static_cast<uint16_t>(SerialHostGeneration + 1u);
}

HAL_StatusTypeDef HAL_UART_Receive_Init(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  // Data mask of the received word, as the buffered receive would use it.
  if (huart->Init.WordLength == UART_WORDLENGTH_9B) {
    huart->Mask = huart->Init.Parity == UART_PARITY_NONE ? 0x1FFu : 0xFFu;
  } else if (huart->Init.WordLength == UART_WORDLENGTH_8B) {
    huart->Mask = huart->Init.Parity == UART_PARITY_NONE ? 0xFFu : 0x7Fu;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  USART_TypeDef* const usart = huart->Instance;
  usart->CR1 |= USART_CR1_PEIE;
  usart->CR3 |= USART_CR3_EIE;
  usart->CR1 |= USART_CR1_RXNEIE;
  return HAL_OK;
}

void InitUsart1(uint32_t baudRate) {
  if (DebugGPIOEnabled) SetDebugGPIO_UART_ERR(0);

  uint32_t primask = MaskInterrupts();
  PortClockEnable(GPIOA);
  huart1.Instance = USART1;
  huart1.Init.BaudRate = baudRate;
  huart1.Init.WordLength = UART_WORDLENGTH_9B;  // 8 data bits + parity
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_ODD;
  huart1.Init.Mode = UART_MODE_TX_RX;
  huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart1.Init.OverSampling = UART_OVERSAMPLING_16;
  huart1.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  huart1.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  huart1.pRxBuffPtr = nullptr;
  // Before the first initialisation the USART has no clock yet and nothing
  // to switch off; afterwards reception stops here until it is re-armed.
  if (Usart1Clocked()) {
    USART1->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
    USART1->CR3 &= ~USART_CR3_EIE;
  }
  huart1.ErrorCode = HAL_UART_ERROR_NONE;
  if (Usart1Clocked()) USART1->RQR = USART_RQR_RXFRQ;  // drop a character still in RDR
  RestoreInterrupts(primask);

  if (!RunRetryLadder([] { return HAL_UART_Init(&huart1); }, UartRxErrHdlCnt)) UartSetupFailed();

  primask = MaskInterrupts();
  ClearSerialBuffer(&SerialHost);  // lines not yet handled are lost
  (void)HAL_UART_Receive_Init(&huart1, nullptr, kReceiveSize);
  RestoreInterrupts(primask);
}

void UartRxCheck(void) {
  const bool armed = (USART1->CR1 & USART_CR1_RXNEIE) != 0u && (USART1->CR3 & USART_CR3_EIE) != 0u;
  if (!armed) {
    // A send time-out switched reception off: bring the port up again.
    UartRxReInitCnt = static_cast<uint16_t>(UartRxReInitCnt + 1u);
    StoreRestartReason(kRestartSerialReceiver);  // recorded only; no restart follows
    InitUsart1(kSerialBaud);
  }
  UartRxCheckTimer = kUartRxCheckPeriodMs;
}

bool TakeSerialLine(SerialLine* line) {
  const uint32_t primask = MaskInterrupts();
  const uint8_t slot = SerialHost.ActiveBufferRead;
  const bool waiting = slot < kSerialSlots && SerialHost.Complete[slot] != 0u;
  if (waiting) {
    memcpy(line->Text, SerialHost.Buffer[slot], kSerialSlotBytes);
    line->Text[kSerialSlotBytes - 1] = '\0';
    line->Slot = slot;
    line->Generation = SerialHostGeneration;
  }
  RestoreInterrupts(primask);
  return waiting;
}

void ReleaseSerialLine(const SerialLine* line) {
  const uint32_t primask = MaskInterrupts();
  // Only the line that is still the oldest of the same ring is released.
  const uint8_t slot = line->Slot;
  if (line->Generation == SerialHostGeneration && slot == SerialHost.ActiveBufferRead &&
      SerialHost.Complete[slot] != 0u && SerialHost.UsedBuffer > 0u) {
    SerialHost.Size[slot] = 0u;
    SerialHost.Complete[slot] = 0u;
    SerialHost.UsedBuffer = static_cast<uint8_t>(SerialHost.UsedBuffer - 1u);
    SerialHost.ActiveBufferRead = static_cast<uint8_t>((slot + 1u) % kSerialSlots);
  }
  RestoreInterrupts(primask);
}

// ------------------------------------------------------------------ send

int SendToRs232Host(const char* text, uint16_t length) {
  huart1.ErrorCode = HAL_UART_ERROR_NONE;
  huart1.gState = HAL_UART_STATE_BUSY_TX;
  huart1.TxXferSize = length;
  huart1.TxXferCount = length;
  // Position and count of this send are its own: a send from an interrupt
  // in between only inserts its text.
  uint16_t remaining = length;
  const uint8_t* next = reinterpret_cast<const uint8_t*>(text);
  while (remaining > 0u) {
    remaining = static_cast<uint16_t>(remaining - 1u);
    huart1.TxXferCount = remaining;
    if (UART_WaitOnFlagUntilTimeout(&huart1, UART_FLAG_TXE, RESET, HAL_GetTick(), kSendTimeoutMs) != HAL_OK) {
      huart1.gState = HAL_UART_STATE_READY;
      return 3;
    }
    USART1->TDR = *next++;
  }
  const HAL_StatusTypeDef done =
      UART_WaitOnFlagUntilTimeout(&huart1, UART_FLAG_TC, RESET, HAL_GetTick(), kSendTimeoutMs);
  huart1.gState = HAL_UART_STATE_READY;
  return done == HAL_OK ? 0 : -1;
}

int SendStrToRs232(const char* text) { return SendToRs232Host(text, static_cast<uint16_t>(strlen(text))); }

void SendHexValToRs232Host(uint32_t value, uint8_t newline) {
  char buffer[20];
  snprintf(buffer, sizeof buffer, "0x%lX ", static_cast<unsigned long>(value));
  (void)SendStrToRs232(buffer);
  if (newline) (void)SendStrToRs232("\n");
}

void SendStrHexValToRs232Host(const char* prefix, uint32_t value, uint8_t newline) {
  char buffer[50];
  snprintf(buffer, sizeof buffer, "%s0x%lX ", prefix, static_cast<unsigned long>(value));
  (void)SendStrToRs232(buffer);
  if (newline) (void)SendStrToRs232("\n");
}

void SendAction2Str(const char* name, const char* value) {
  char buffer[100];
  snprintf(buffer, sizeof buffer, "%s %s\n", name, value);
  (void)SendStrToRs232(buffer);
}
