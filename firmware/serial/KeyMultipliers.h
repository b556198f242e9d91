// Multipliers that turn the millisecond tick into a confirmation key.
// Both are odd, so a nonzero tick never gives the key 0 (an odd number is
// invertible modulo 2^32).
#pragma once
#include <stdint.h>

// Serial reset key, and the write-unlock key of the host register window.
constexpr uint32_t kResetKeyMultiplier = 0x2545F491u;
// Serial program key (entry into the bootloader).
constexpr uint32_t kProgramKeyMultiplier = 0x9E3779B1u;

static_assert((kResetKeyMultiplier & 1u) != 0u && (kProgramKeyMultiplier & 1u) != 0u, "key multipliers must be odd");
static_assert(kResetKeyMultiplier != kProgramKeyMultiplier, "each key kind has its own multiplier");
