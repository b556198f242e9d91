// Name checksum of the host's debug-state records: CRC-8 with polynomial
// 0x1D, input and output reflected, start value 0xFF, no final step (the
// published CRC-8/TECH-3250, also known as CRC-8/AES and CRC-8/EBU).
#pragma once
#include <stdint.h>

// Entry i is i run through eight reflected steps with 0xB8 (0x1D reflected).
extern const uint8_t crc_table[256];

// CRC-8 of the text before its terminating 0; an empty text gives 0xFF.
uint8_t CalculateStrCrc8(const char* text);
// The same over `length` bytes (a name of 128 characters has no terminator).
uint8_t CalculateCrc8(const uint8_t* data, uint32_t length);
