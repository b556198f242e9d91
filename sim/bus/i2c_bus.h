// The parts on one I2C bus, by address. A target registers on the bus with
// the address it answers on; an address nobody registered is not
// acknowledged, and a second target on an address already taken is refused
// (a wiring fault, reported when the board is built).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bus/i2c_target.h"

namespace sim {

class I2cBus {
 public:
  explicit I2cBus(std::string name) : name_(std::move(name)) {}
  I2cBus(const I2cBus&) = delete;
  I2cBus& operator=(const I2cBus&) = delete;

  const std::string& name() const { return name_; }
  // Throws std::logic_error when `address8` is taken already.
  void attach(uint8_t address8, I2cTarget& target);
  // The target answering the address byte (bit 0, read/write, ignored);
  // nullptr when nobody does.
  I2cTarget* targetFor(uint8_t addressByte) const;
  // A part holding SDA low (a hung device): no master can put a START on
  // the bus while any holds it.
  void setHeldLow(bool held) { heldLow_ = held; }
  bool heldLow() const { return heldLow_; }

 private:
  struct Entry {
    uint8_t address8;
    I2cTarget* target;
  };
  std::string name_;
  std::vector<Entry> targets_;
  bool heldLow_ = false;
};

}  // namespace sim
