// Serial service port (USART1, 38400 Bd, 8 data bits, odd parity): receive
// ring of complete lines, and the blocking output primitives every module
// uses for replies and reports.
#pragma once
#include <stdint.h>

// ---- output primitives; results are ignored by callers
// 0 sent, 3 transmitter did not take a byte within 100 ms, -1 no transmission-complete.
int SendToRs232Host(const char* text, uint16_t length);
int SendStrToRs232(const char* text);
void SendHexValToRs232Host(uint32_t value, uint8_t newline);                      // "0x%lX "
void SendStrHexValToRs232Host(const char* prefix, uint32_t value, uint8_t newline);  // "%s0x%lX "
void SendAction2Str(const char* name, const char* value);                           // "%s %s\n"
