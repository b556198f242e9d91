// A power monitor on the sensor bus (0x80, 0x82, 0x88: one per supply
// rail). Eight 16-bit registers, most significant byte first: a write is the
// register number, then the value's high and low byte; a read returns the
// pointed register's high and low byte. The readings (registers 1 and 3) are
// whatever the scenario sets; register 5 (calibration) is 0 from power-on
// until written.
//
// The firmware's configuration writes 0x44DF to 0x00, 0x0400 to 0x05 and 0
// to 0x06 and 0x07; any other write, or one cut short, is reported.
#pragma once
#include "sensor_device.h"

namespace sim {

class PowerMonitor : public SensorDevice {
 public:
  PowerMonitor(Scheduler& scheduler, uint8_t address8);

  void setRegister(uint8_t reg, uint16_t value) { regs_[reg & 7u] = value; }
  uint16_t registerValue(uint8_t reg) const { return regs_[reg & 7u]; }

  std::string dump() const override;
  bool setRegisters(uint8_t reg, const std::vector<uint8_t>& bytes) override;
  void powerOnReset() override;

 protected:
  void beginTransaction(bool read) override;
  bool writeData(uint8_t byte) override;
  uint8_t readData() override;
  void endTransaction() override;

 private:
  uint16_t regs_[8] = {};
  int dataBytes_ = 0;
  bool writing_ = false;
  uint8_t high_ = 0;
};

}  // namespace sim
