// The board's hot-swap controller at 0x88 on bit-banged bus 0 (PC11, PC12):
// single-byte registers 0x00-0x4F behind a register pointer (the first byte
// of a write), read and written one byte at a time. 0x1E is the status
// register whose bits 0-2 tell why the board was powered on (set by the
// scenario); 0x20 and 0x31 are configuration registers the firmware
// programs; writing 0x80 to 0x1D asks for a reset: a moment later the
// controller switches the board's supply off and on again.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "bus/i2c_target.h"
#include "devices/board_part.h"
#include "mcu/scheduler.h"

namespace sim {

class HotSwapController : public I2cTarget, public PinBusPart {
 public:
  static constexpr uint8_t kAddress8 = 0x88;
  static constexpr int kRegisterCount = 0x50;
  static constexpr uint8_t kResetRegister = 0x1D;
  static constexpr uint8_t kResetRequest = 0x80;
  static constexpr uint8_t kStatusRegister = 0x1E;
  static constexpr Nanos kResetDelay = 2 * kMilli;     // request to supply off
  static constexpr Nanos kPowerOffTime = 50 * kMilli;  // supply off to on

  explicit HotSwapController(Scheduler& scheduler);

  bool onAddress(bool read, bool repeatedStart) override;
  bool onWrite(uint8_t byte) override;
  uint8_t onRead() override;
  void onStop() override;

  uint8_t reg(uint8_t address) const { return address < kRegisterCount ? regs_[address] : 0u; }
  void setReg(uint8_t address, uint8_t value) {
    if (address < kRegisterCount) regs_[address] = value;
  }
  void setStatus(uint8_t value) { regs_[kStatusRegister] = value; }
  int resetRequests() const { return resetRequests_; }

  // Switches the board's supply off for `offTime` and on again.
  std::function<void(Nanos offTime)> onPowerCycle;

  // ---- as a board part: its registers
  std::string dump() const override;
  bool setRegisters(uint8_t address, const std::vector<uint8_t>& bytes) override;

 private:
  Scheduler& sched_;
  std::array<uint8_t, kRegisterCount> regs_{};
  uint8_t pointer_ = 0;
  bool expectPointer_ = false;
  bool resetRequested_ = false;
  int resetRequests_ = 0;
};

}  // namespace sim
