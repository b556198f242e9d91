// What the parts on the sensor bus (I2C2) have in common: the transaction
// as they see it (the first written byte sets the register pointer, further
// bytes are data), the record of every register write the master made, the
// writes the firmware's set-up does not make (reported as violations), and
// the faults: absent (no acknowledge at all), its address not acknowledged
// for the next n transactions, vanishing after n more bytes (mid-transfer;
// back with setPresent(true)), and holding SDA low so no master can start.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"
#include "bus/i2c_target.h"
#include "bus/violation_log.h"
#include "devices/board_part.h"
#include "mcu/scheduler.h"
#include "recent_log.h"

namespace sim {

class SensorDevice : public I2cTarget, public BoardPart {
 public:
  struct Write {
    Nanos time;
    uint8_t reg;
    uint16_t value;  // a byte, or a 16-bit word for parts with 16-bit registers
  };
  static constexpr size_t kWritesKept = 256;

  SensorDevice(Scheduler& scheduler, std::string name);

  bool onAddress(bool read, bool repeatedStart) final;
  bool onWrite(uint8_t byte) final;
  uint8_t onRead() final;
  void onStop() final;
  void onAbandoned() final;

  // Where the part sits; needed for holding the bus.
  void setBus(I2cBus& bus) { bus_ = &bus; }
  // Puts the part on the bus of its row.
  void attachTo(const PartSite& site);

  // ---- faults
  void setPresent(bool present) override;
  bool present() const override { return present_; }
  void failNextTransactions(int n) { failNext_ = n; }
  void vanishAfterBytes(int n) { vanishAfter_ = n; }
  void setHoldingBus(bool hold);
  bool holdingBus() const { return holding_; }

  // ---- observation
  // The last kWritesKept register writes; writes().total() counts all.
  const RecentLog<Write>& writes() const { return writes_; }
  std::vector<std::string> violations() const override { return log_.lines(); }
  uint64_t transactions() const { return transactions_; }

  // ---- console: the registers as lines of text; raw bytes the part returns
  // from `reg` on instead of its own values ("returning a chosen value";
  // false: a register the part does not have). Parts with byte registers
  // keep them until a physical setting of theirs replaces them.
  std::string dump() const override = 0;
  bool setRegisters(uint8_t reg, const std::vector<uint8_t>& bytes) override;
  void clearChosen() { chosen_.clear(); }  // the part's own values again
  // The board lost power: registers back to their power-on values.
  void powerOnReset() override = 0;

 protected:
  Scheduler& sched_;
  ViolationLog log_;
  uint8_t pointer_ = 0;

  virtual void beginTransaction(bool /*read*/) {}
  virtual bool writeData(uint8_t byte) = 0;  // false: not acknowledged
  virtual uint8_t readData() = 0;
  virtual void endTransaction() {}
  void recordWrite(uint8_t reg, uint16_t value, bool expected);
  virtual unsigned registerCount() const { return 256; }
  // The chosen raw byte of a register, or `own`.
  uint8_t chosenOr(uint8_t reg, uint8_t own) const;
  bool hasChosen(uint8_t reg) const { return chosen_.count(reg) != 0; }
  void dropChosen(uint8_t reg) { chosen_.erase(reg); }

 private:
  I2cBus* bus_ = nullptr;
  bool present_ = true;
  int failNext_ = 0;
  int vanishAfter_ = -1;
  bool holding_ = false;
  bool answering_ = false;
  bool expectPointer_ = false;
  uint64_t transactions_ = 0;
  RecentLog<Write> writes_{kWritesKept};
  std::map<uint8_t, uint8_t> chosen_;

  bool countByte();  // false: the part vanished at this byte
};

// The maker of a sensor-bus part type built from the scheduler and its
// address, put on the bus of its row.
template <class Part>
PartMaker SensorPartMaker() {
  return [](const PartSite& site) {
    auto part = std::make_unique<Part>(site.scheduler, site.row.address8);
    part->attachTo(site);
    return part;
  };
}

}  // namespace sim
