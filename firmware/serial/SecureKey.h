// Confirmation keys and the two privileged serial commands: the pending key
// (one slot, made from the millisecond tick) with its window, the board
// reset through the hot-swap controller, and the jump into the chip's
// built-in bootloader.
#pragma once
#include <stdint.h>

// The pending key; 0 = none. Its window is SecureKeyTimer (core/Tick.h).
extern uint32_t SecureKey;

constexpr int32_t kResetKeyWindowMs = 60000;
constexpr int32_t kProgramKeyWindowMs = 5000;

// kind 0: program key ("ProgramKey"), any other value: reset key ("ResetKey").
void SendSecureKey(uint8_t kind);
// True when key equals the pending key; "Key is not valid" for 0 or no key pending.
bool CheckSecureKey(uint32_t key);
// "SetReset": after the key check the hot-swap controller resets the board.
void SetReset(uint32_t key);
// "SetProgram": after the key check the chip's bootloader takes over; does
// not return when the key is accepted.
void DoFlashProg(uint32_t key);
// The timer task: the window has ended, the key is withdrawn.
void ClearSecureKeyForWindowEnd(void);
