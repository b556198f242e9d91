// Our UART driver: the handle the serial module keeps for USART1, its
// initialisation and the flag wait with time-out. Reception and sending are
// done by the serial module itself on the registers (see serial/Uart.cpp).
#pragma once
#include <stdint.h>

#include "hal.h"

#define UART_WORDLENGTH_8B 0x0u
#define UART_WORDLENGTH_9B USART_CR1_M
#define UART_STOPBITS_1 0x0u
#define UART_STOPBITS_2 (2u << 12)
#define UART_PARITY_NONE 0x0u
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x0u
#define UART_OVERSAMPLING_16 0x0u
#define UART_OVERSAMPLING_8 USART_CR1_OVER8
#define UART_ONE_BIT_SAMPLE_DISABLE 0x0u
#define UART_ONE_BIT_SAMPLE_ENABLE USART_CR3_ONEBIT
#define UART_ADVFEATURE_NO_INIT 0x0u

// Handle states (gState for the transmitter and global, RxState for the receiver).
#define HAL_UART_STATE_RESET 0x00u
#define HAL_UART_STATE_READY 0x20u
#define HAL_UART_STATE_BUSY 0x24u
#define HAL_UART_STATE_BUSY_TX 0x21u
#define HAL_UART_STATE_BUSY_RX 0x22u

// ErrorCode bits.
#define HAL_UART_ERROR_NONE 0x00u
#define HAL_UART_ERROR_PE 0x01u
#define HAL_UART_ERROR_NE 0x02u
#define HAL_UART_ERROR_FE 0x04u
#define HAL_UART_ERROR_ORE 0x08u

// Flags for UART_WaitOnFlagUntilTimeout (ISR bit masks).
#define UART_FLAG_TXE USART_ISR_TXE
#define UART_FLAG_TC USART_ISR_TC
#define UART_FLAG_RXNE USART_ISR_RXNE
#define UART_FLAG_TEACK USART_ISR_TEACK
#define UART_FLAG_REACK USART_ISR_REACK

// Wait for TEACK/REACK after the enable; the USART sets them within a few
// kernel clocks, so a few milliseconds mean it will not come.
#define UART_ENABLE_ACK_TIMEOUT_MS 10u

// Flag level as the drivers compare it (shared by the peripheral drivers).
#ifndef HAL_FLAG_STATUS_DEFINED
#define HAL_FLAG_STATUS_DEFINED
typedef enum { RESET = 0u, SET = 1u } FlagStatus;
#endif

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
  uint32_t OneBitSampling;
} UART_InitTypeDef;

typedef struct {
  uint32_t AdvFeatureInit;
} UART_AdvFeatureInitTypeDef;

typedef struct {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  const uint8_t* pTxBuffPtr;
  uint16_t TxXferSize;
  volatile uint16_t TxXferCount;
  uint8_t* pRxBuffPtr;
  uint16_t RxXferSize;
  volatile uint16_t RxXferCount;
  uint16_t Mask;
  volatile uint32_t gState;
  volatile uint32_t RxState;
  volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

// Programs the word format, baud rate (from the USART1 kernel clock) and
// direction, enables the USART and waits for its TEACK/REACK. Calls
// HAL_UART_MspInit on the first initialisation of a handle. HAL_OK, or
// HAL_ERROR for a handle without instance or a baud rate of 0, or
// HAL_TIMEOUT when the USART did not acknowledge its enable.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);  // board hook

// Waits while the ISR flag equals Status. On running past Timeout ms since
// Tickstart it switches off the transmit-empty, receive, parity-error and
// error interrupts, sets both states ready and returns HAL_TIMEOUT.
HAL_StatusTypeDef UART_WaitOnFlagUntilTimeout(UART_HandleTypeDef* huart, uint32_t Flag, FlagStatus Status,
                                              uint32_t Tickstart, uint32_t Timeout);
