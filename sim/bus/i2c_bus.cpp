#include "i2c_bus.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

void I2cBus::attach(uint8_t address8, I2cTarget& target) {
  if (targetFor(address8) != nullptr) {
    char address[8];
    std::snprintf(address, sizeof address, "0x%02X", address8 & 0xFEu);
    throw std::logic_error(name_ + ": two targets on address " + address);
  }
  targets_.push_back({static_cast<uint8_t>(address8 & 0xFEu), &target});
}

I2cTarget* I2cBus::targetFor(uint8_t addressByte) const {
  for (const Entry& e : targets_) {
    if (e.address8 == (addressByte & 0xFEu)) return e.target;
  }
  return nullptr;
}

}  // namespace sim
