// The flash interface's access control register: the wait states of flash
// reads (LATENCY) and the prefetch buffer, checked against the system clock.
#pragma once
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Chip;

class FlashInterface : public Peripheral {
 public:
  // ACR after reset: 0 wait states, prefetch buffer on (PRFTBE), so also PRFTBS.
  static constexpr uint32_t kAcrReset = 0x10u;

  explicit FlashInterface(Chip& chip) : chip_(chip) {}
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override { acr_ = kAcrReset; }
  uint32_t latency() const { return acr_ & 7u; }
  // Checked whenever the clock changes: above 24 MHz one wait state is needed.
  void checkWaitStates(uint32_t sysclkHz);

 private:
  Chip& chip_;
  uint32_t acr_ = kAcrReset;
};

}  // namespace sim
