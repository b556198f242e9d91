// The board's hot-swap controller as the firmware uses it (bit-banged bus 0,
// device 0x88): the boot information read at every start, programming and
// reading back its two configuration registers, and its register table.
#pragma once
#include <stdint.h>

// Writing the request bit to the reset register power-cycles the whole board.
constexpr uint8_t kHotSwapResetRegister = 0x1D;
constexpr uint8_t kHotSwapResetRequest = 0x80;

// RegResetCause from register 0x1E (lowest of bits 0-2), with a log entry.
void GetHotSwapBootInfo(void);
// "SetHotSwapVal" / "p": 0xDF into 0x20, 0x16 into 0x31; "done" or "Nack:".
void ProgHotSwap(void);
// "GetHotSwapVal" / "r": both configuration registers, "NoAck" for no answer.
void ReadHotSwap(void);
// "e": registers 0x00-0x4F as a hex table, "--" for no answer.
void ReadHotSwapMap(void);
