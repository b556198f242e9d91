// Serial service port (USART1, 38400 Bd, 8 data bits, odd parity): receive
// ring of complete lines, and the blocking output primitives every module
// uses for replies and reports.
#pragma once
#include <stdint.h>

#include "hal_uart.h"

constexpr uint8_t kSerialSlots = 30;
constexpr uint8_t kSerialSlotBytes = 51;    // the last byte always stays 0
constexpr uint16_t kSerialSlotStored = 50;  // bytes of a slot ever written
constexpr uint32_t kSerialBaud = 38400u;
constexpr int32_t kUartRxCheckPeriodMs = 10000;

// The ring of received lines. The receive interrupt fills the slot
// ActiveBufferWrite and marks it Complete at the line feed; the main loop
// takes the slot ActiveBufferRead and releases it with ReleaseSerialLine.
// The indices and the count come first, where the tick and the receive
// interrupt reach them from the ring's address with a short offset.
struct SerialHostTypeDef {
  volatile uint8_t ActiveBufferWrite;
  volatile uint8_t ActiveBufferRead;
  volatile uint8_t UsedBuffer;
  uint8_t Buffer[kSerialSlots][kSerialSlotBytes];
  volatile uint16_t Size[kSerialSlots];
  volatile uint8_t Complete[kSerialSlots];
};

extern SerialHostTypeDef SerialHost;
extern UART_HandleTypeDef huart1;
// Counts every emptying of the ring; a line taken before a re-initialisation
// is not released into the new ring.
extern volatile uint16_t SerialHostGeneration;

// ---- receive side
void InitUsart1(uint32_t baudRate);  // returns with reception armed, or resets the controller
extern "C" void USART1_IRQHandler(void);
void HandleUartRxErrors(UART_HandleTypeDef* huart);
void ClearSerialBuffer(SerialHostTypeDef* ring);
HAL_StatusTypeDef HAL_UART_Receive_Init(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size);
void UartRxCheck(void);

// The main loop's side of the hand-over: the oldest complete line, copied
// out of its slot, and the ring generation it belongs to.
struct SerialLine {
  char Text[kSerialSlotBytes];
  uint8_t Slot;
  uint16_t Generation;
};
// True and the line filled in when a complete line waits.
bool TakeSerialLine(SerialLine* line);
// Frees the line's slot: atomic against the receive interrupt, and without
// effect when the ring was emptied since the line was taken.
void ReleaseSerialLine(const SerialLine* line);

// ---- output primitives; results are ignored by callers
// 0 sent, 3 transmitter did not take a byte within 100 ms, -1 no transmission-complete.
int SendToRs232Host(const char* text, uint16_t length);
int SendStrToRs232(const char* text);
void SendHexValToRs232Host(uint32_t value, uint8_t newline);                         // "0x%lX "
void SendStrHexValToRs232Host(const char* prefix, uint32_t value, uint8_t newline);  // "%s0x%lX "
void SendAction2Str(const char* name, const char* value);                            // "%s %s\n"
