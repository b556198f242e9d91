#include "flash_interface.h"

#include <string>

#include "chip.h"

namespace sim {

uint32_t FlashInterface::read(uint32_t offset) {
  if (offset == 0u) return (acr_ & 0x17u) | ((acr_ & 0x10u) != 0u ? 0x20u : 0u);
  return 0u;
}

void FlashInterface::write(uint32_t offset, uint32_t value) {
  if (offset == 0u) acr_ = value & 0x17u;
}

void FlashInterface::checkWaitStates(uint32_t sysclkHz) {
  if (sysclkHz > 24000000u && latency() == 0u) {
    chip_.reportViolation("flash read with 0 wait states at " + std::to_string(sysclkHz) + " Hz");
  }
}

}  // namespace sim
