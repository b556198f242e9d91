// The read-only system memory words that start the built-in bootloader:
// its initial stack pointer and its entry point.
#pragma once
#include <cstdint>

#include "peripheral.h"

namespace sim {

class SystemMemory : public Peripheral {
 public:
  uint32_t read(uint32_t offset) override;
  void write(uint32_t, uint32_t) override {}
  void reset() override {}
  static constexpr uint32_t kBootloaderStack = 0x20000458u;
  static constexpr uint32_t kBootloaderEntry = 0x1FFFF6A1u;
};

}  // namespace sim
