// A device on a byte-level I2C bus (the buses behind the chip's I2C1 and
// I2C2 peripherals): the bus model calls these as the transaction goes.
// Addresses are in 8-bit form (7-bit address << 1), as the board documents.
#pragma once
#include <cstdint>

namespace sim {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  virtual uint8_t address8() const = 0;
  // START (or repeated START) followed by this device's address; true = ACK.
  virtual bool onAddress(bool read) = 0;
  // A byte written by the master; true = ACK.
  virtual bool onWrite(uint8_t byte) = 0;
  // The master clocks a byte out of the device.
  virtual uint8_t onRead() = 0;
  virtual void onStop() = 0;
};

}  // namespace sim
