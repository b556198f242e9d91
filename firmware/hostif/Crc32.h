// CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, initial
// value 0xFFFFFFFF, no reflection, no final exclusive-or), four bits at a
// time with a 16-entry table. Guards the identification block of the host
// register window.
#pragma once
#include <stdint.h>

// Entry i: the register after shifting i, placed in the top four bits of an
// all-zero register, through four steps of the polynomial.
extern const uint32_t ccitt32_table[16];

// Checksum of `length` bytes (length 0 gives the initial value).
uint32_t calculateCrc32(const uint8_t* data, uint32_t length);
