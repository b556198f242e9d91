// A register-level model of one peripheral, reached through the chip's bus.
#pragma once
#include <cstdint>

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // offset is the byte offset of a 32-bit register inside the peripheral.
  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value) = 0;
  // Chip reset: registers back to their reset values, pending work dropped.
  virtual void reset() = 0;
};

}  // namespace sim
