// The board's 256-byte I2C EEPROM (a 24C02), at 0xA0 on bit-banged bus 1;
// a plain I2cTarget, so it answers the same on any bus.
// Byte and page writes (8-byte pages, the address rolling over inside the
// page), current-address and sequential reads with its own address counter
// wrapping from 255 to 0, and an internal write cycle after each write during
// which it does not acknowledge its address. Being addressed during the write
// cycle is recorded as a violation: the firmware waits 5 or 20 ms after each
// write, longer than the cycle.
//
// The contents live outside the chip: they survive chip resets and power
// cycles, and in board-sim a backing file keeps them across runs.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus/i2c_target.h"
#include "bus/violation_log.h"
#include "devices/board_part.h"
#include "mcu/scheduler.h"

namespace sim {

class Eeprom24c02 : public I2cTarget, public PinBusPart {
 public:
  static constexpr uint8_t kAddress8 = 0xA0;
  static constexpr Nanos kWriteCycle = 3500 * kMicro;  // typical; the data sheet's maximum is 5 ms
  static constexpr int kSize = 256;
  static constexpr int kPage = 8;
  using Image = std::array<uint8_t, kSize>;

  explicit Eeprom24c02(Scheduler& scheduler);

  bool onAddress(bool read, bool repeatedStart) override;
  bool onWrite(uint8_t byte) override;
  uint8_t onRead() override;
  void onStop() override;
  void onAbandoned() override;

  const Image& contents() const { return mem_; }
  uint8_t byteAt(uint8_t address) const { return mem_[address]; }
  void setContents(const Image& image);
  void setByte(uint8_t address, uint8_t value);
  void blank() { setContents(blankImage()); }
  static Image blankImage();
  bool inWriteCycle() const;

  // Data bytes the device has written since it was made (for scenarios).
  uint64_t bytesWritten() const { return bytesWritten_; }

  // ---- persistence (board-sim keeps the image in a file): called with the
  // new contents after every change (a write cycle, setContents, setByte).
  std::function<void(const Image&)> onContentsChanged;

  // ---- faults
  // Power is lost while data byte `n` (0 = the next byte the device is given
  // to write) is being programmed: that byte is left undefined, the bytes
  // before it are written, the rest of its write is lost, and the board
  // loses power (through onPowerLoss).
  void injectPowerLossAtWriteByte(int n) { powerLossAt_ = n; }
  void losePowerAtWriteByte(int n) { injectPowerLossAtWriteByte(n); }  // the former name
  std::function<void()> onPowerLoss;

  // ---- as a board part: the whole memory as registers
  std::string dump() const override;
  bool setRegisters(uint8_t address, const std::vector<uint8_t>& bytes) override;
  // ---- checks: the bus interface's, then its own (being addressed during
  // the write cycle)
  std::vector<std::string> violations() const override;

 private:
  Scheduler& sched_;
  ViolationLog violations_;
  Image mem_;
  uint8_t counter_ = 0;  // the device's address counter
  bool expectWordAddress_ = false;
  uint8_t pageStart_ = 0;
  std::vector<uint8_t> pending_;  // data bytes of the write in progress
  Nanos busyUntil_ = 0;
  uint64_t bytesWritten_ = 0;
  int powerLossAt_ = -1;
  uint32_t noise_ = 0x2545F491u;

  uint8_t undefinedValue(uint8_t before, uint8_t intended);
  void persist();
};

}  // namespace sim
