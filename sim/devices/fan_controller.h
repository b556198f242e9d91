// The fan controller on the sensor bus (0x98) and the fan it drives.
// Registers (one byte each, the pointer advancing with each byte): 0x00 its
// own temperature in signed whole degrees, 0x33 status (bit 7: not ready,
// cleared a settable start-up time after power-on), 0x4C the fan duty (0xFF
// full, 0xFF at power-on), 0x46/0x47 the 16-bit tacho count (low byte
// first; reading 0x46 latches 0x47) of 5 400 000 / RPM, 0xFFFF without tacho
// pulses (stalled or stopped). The fan's speed follows the duty
// (full speed x duty / 255) with a first-order lag.
//
// The firmware writes its set-up values (0x4A 0x20, 0x03 0x06, 0x19 0x7F,
// 0x45 0x10, 0x4D 0x08) and duties to 0x4C; any other write is reported.
#pragma once

#include "sensor_device.h"

namespace sim {

class FanController : public SensorDevice {
 public:
  static constexpr uint8_t kAddress8 = 0x98;
  explicit FanController(Scheduler& scheduler, uint8_t address8 = kAddress8);

  void setTemperature(int celsius);  // -128..127; a chosen raw 0x00 is dropped
  int temperature() const { return celsius_; }
  void setFullSpeed(double rpm);    // speed at duty 0xFF
  void setLag(Nanos timeConstant);  // the fan's speed settles with this time constant
  void setStartupTime(Nanos t);     // kNever: never ready
  void setStalled(bool stalled);    // a chosen raw tacho count is dropped either way
  bool stalled() const { return stalled_; }
  double rpm() const;           // the fan's speed now
  uint16_t tachoCount() const;  // what 0x46/0x47 read now
  uint8_t duty() const { return regs_[0x4C]; }
  bool ready() const;
  uint8_t registerValue(uint8_t reg) const;
  uint8_t ownValue(uint8_t reg) const;  // from the fan and the settings

  std::string dump() const override;
  void powerOnReset() override;

 protected:
  bool writeData(uint8_t byte) override;
  uint8_t readData() override;

 private:
  uint8_t regs_[256] = {};
  int celsius_ = 25;
  double fullSpeed_ = 6000.0;
  Nanos lag_ = 2 * kSecond;
  Nanos startup_ = 5 * kMilli;
  Nanos poweredAt_ = 0;
  bool stalled_ = false;
  // The speed was rpmAt_ at rpmTime_ and moves towards the duty's speed.
  double rpmAt_ = 0.0;
  Nanos rpmTime_ = 0;
  uint8_t latchedHigh_ = 0xFF;

  double targetRpm() const;
  void settleNow();
};

}  // namespace sim
