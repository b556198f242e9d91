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
  // True for a status register that the firmware may poll in a loop bounded
  // by time: reading it has no side effect, and its value changes only at
  // this model's scheduled events or by an access to the chip, never with
  // the mere passing of time. The chip may then skip a run of identical
  // reads up to its next event (Chip::setFastForwardPolls).
  virtual bool changesOnlyAtEvents(uint32_t offset) const {
    static_cast<void>(offset);
    return false;
  }
};

}  // namespace sim
