// The debug-state link to the host: a four-wire serial link driven in
// software (the supervisor as master, clock idle low, data valid before the
// rising edge, least significant bit first), the capture of the host's list
// of named 32-bit values while the host is held in reset, and the compact
// copy of it (CRC-8 of each name and the value) shown by "GetDebugState".
#pragma once
#include <stdint.h>

#include "hal.h"

constexpr uint8_t kStateRecords = 150;
constexpr uint8_t kStateNameMax = 128;  // a name without terminator ends here
constexpr uint8_t kStateRequest = 0x10;
constexpr uint8_t kStateAnswer = 0xAA;

struct StateMemTypeDef {
  uint8_t NameCrc[kStateRecords];
  uint32_t Value[kStateRecords];
  uint8_t Count;  // valid records, 0-150
};
extern StateMemTypeDef StateMem;

// Pins of link 0 (the only one): PA15 chip select (active low), PB3 clock,
// PB5 data out, PB4 data in.
extern GPIO_TypeDef* const SpiCSPort[1];
extern const uint16_t SpiCSPin[1];
extern GPIO_TypeDef* const SpiPort[1];
extern const uint16_t SpiClkPin[1];
extern const uint16_t SpiMosiPin[1];
extern const uint16_t SpiMisoPin[1];

void InitBBSPI(uint8_t link);                            // 0 sets up the pins; other values do nothing
void BBSPISetCS(uint8_t link, uint8_t active);           // nonzero: chip select low
uint8_t BBSPIReadWriteByte(uint8_t link, uint8_t byte);  // one byte each way
void GetDebugStatus(void);                               // one capture into StateMem
void ClrStateMem(void);
void DisplayDebugStatus(void);  // "DebugState x.. x........\n"
