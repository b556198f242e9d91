// A part on an I2C bus, at byte level: the one interface every I2C part of
// the board is written against. The bus it sits on calls these as a
// transaction goes, whoever is master and however the bus is driven (the
// chip's I2C peripherals, or software on two GPIO pins through
// I2cPinInterface). Addresses are in 8-bit form (7-bit address << 1), as the
// board documents; the bus, not the part, holds the address it answers on.
#pragma once
#include <cstdint>

namespace sim {

class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // START (or a repeated START: repeatedStart) followed by this target's
  // address, read = bit 0 set; true = ACK.
  virtual bool onAddress(bool read, bool repeatedStart) = 0;
  // A byte written by the master; true = ACK (a refused byte is not taken).
  virtual bool onWrite(uint8_t byte) = 0;
  // The master clocks a byte out of the target.
  virtual uint8_t onRead() = 0;
  // STOP ended a transaction addressed to this target.
  virtual void onStop() = 0;
  // A transaction addressed to this target ended without a STOP (a repeated
  // START, or the master gave up); default nothing.
  virtual void onAbandoned() {}
};

}  // namespace sim
