// The retry ladder of the peripheral set-up calls: up to six attempts with
// waits of 0, 300, 600, 900, 1200 and 1500 ms before them (4.5 s in all),
// every failed attempt counted. The caller stores its restart reason and
// runs its fault handler when this returns false.
#pragma once
#include <stdint.h>

#include "hal.h"

constexpr int kRetryLadderAttempts = 6;
constexpr uint32_t kRetryLadderStepMs = 300u;

template <typename Attempt>
bool RunRetryLadder(Attempt attempt, uint16_t& errorCounter) {
  for (int k = 0; k < kRetryLadderAttempts; ++k) {
    HAL_Delay(static_cast<uint32_t>(k) * kRetryLadderStepMs);
    if (attempt() == HAL_OK) return true;
    errorCounter = static_cast<uint16_t>(errorCounter + 1u);
  }
  return false;
}
