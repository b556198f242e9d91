// Two I2C buses driven in software on port C: bus 0 (PC11 clock, PC12 data)
// to the hot-swap controller, bus 1 (PC0 clock, PC1 data) to the external
// EEPROM. Open-drain lines with the board's pull-ups; about 60 kHz.
//
// The main loop and the host-reset pin interrupt both use these buses. A
// transaction started from the main loop runs as a bus sequence from its
// START to its STOP; a host-reset edge that comes meanwhile holds the host in
// reset and leaves the rest of its reaction waiting until the sequence ends
// (core/BusSequence), so an interrupt-level transaction never lands in the
// middle of one. Every transaction first waits out the EEPROM write cycle
// that the previous write started, so an interrupt that arrives during the
// main loop's post-write pause is not refused by a busy device.
// Updates that take several transactions (a log entry: index, slot, index;
// formatting) run as one sequence, so the interrupt's own log entry comes
// before or after the main loop's, never between. Nothing else of the pin
// interrupt waits: the 1 Hz pulse is served at once.
#pragma once
#include <stdint.h>

#include "core/BusSequence.h"  // every transaction is a bus sequence of its own
#include "hal.h"

constexpr uint8_t kHotSwapBus = 0;
constexpr uint8_t kEepromBus = 1;
constexpr uint8_t kEepromDevice = 0xA0;
constexpr uint8_t kHotSwapDevice = 0x88;

extern GPIO_TypeDef* const GpioPort[2];
extern const uint16_t SclPin[2];
extern const uint16_t SdaPin[2];

void InitBBI2C(uint8_t bus);
// 0 once the START is on the bus; 1, and nothing driven, when SDA stays low
// with both lines released (a part holds it).
uint8_t StartI2C(uint8_t bus);
void StopI2C(uint8_t bus);
uint8_t SendI2CByte(uint8_t bus, uint8_t byte);  // 0 acknowledged, 1 not
uint8_t ReadI2CByte(uint8_t bus, uint8_t last);  // last != 0: answer with no-acknowledge

// Register access; results 0 when every byte sent was acknowledged, else 1.
// A data line held low fails every access at its START (1, reads leave 0),
// instead of reading zero bits that look acknowledged.
uint8_t WriteI2CEE(uint8_t bus, uint8_t device, uint8_t reg, uint8_t length, uint16_t value);
uint8_t ReadI2CEE(uint8_t bus, uint8_t device, uint8_t reg, uint8_t length, uint16_t* value);
uint8_t WriteI2CEERange(uint8_t bus, uint8_t device, uint8_t start, uint16_t count, const uint8_t* data);
uint8_t ReadI2CEERange(uint8_t bus, uint8_t device, uint8_t start, uint16_t count, uint8_t* data);
