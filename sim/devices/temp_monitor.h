// A four-channel temperature/voltage monitor on the sensor bus (0x9A and
// 0x9C). Registers: 0 status, 1 and 2 configuration, 3 reserved, then four
// 16-bit result pairs at 4-11 (first byte high), 12-15 reserved; the
// register pointer advances with each byte and wraps at 16.
//
// Channels 1 and 4 (registers 4-5, 10-11) are direct temperature readings:
// sixteenths of a degree in 13 unsigned bits (0 to 511.9 degrees; colder
// reads 0); the three top bits of the first byte are flag bits a reader
// ignores (0 unless a scenario sets raw bytes).
// Channels 2 and 3 (6-7, 8-9) read the voltage of an analogue sensor that
// gives 500 mV at 75 degrees and falls 2.2 mV per degree, in 14 bits of
// 0.30518 mV (clamped to 0-16383). Every channel starts at 25 degrees.
//
// The firmware's set-up writes exactly one value to registers 1 and 2 (0x18
// for 0x9A, 0x1F for 0x9C); any other write is reported.
#pragma once
#include <array>

#include "sensor_device.h"

namespace sim {

class TempMonitor : public SensorDevice {
 public:
  TempMonitor(Scheduler& scheduler, uint8_t address8, uint8_t expectedConfig);

  // Channel 1-4 in degrees Celsius; a chosen raw value of the channel's
  // registers is dropped.
  void setTemperature(int channel, double celsius);
  double temperature(int channel) const { return celsius_[channel - 1]; }
  static bool directChannel(int channel) { return channel == 1 || channel == 4; }
  // The two bytes the channel's physical value gives.
  static std::array<uint8_t, 2> directBytes(double celsius);
  static std::array<uint8_t, 2> analogueBytes(double celsius);
  uint8_t registerValue(uint8_t reg) const;
  uint8_t ownValue(uint8_t reg) const;  // from the physical values
  uint8_t configuration(int reg) const { return reg == 1 ? config_[0] : config_[1]; }

  std::string dump() const override;
  void powerOnReset() override;

 protected:
  unsigned registerCount() const override { return 16; }
  bool writeData(uint8_t byte) override;
  uint8_t readData() override;

 private:
  uint8_t expectedConfig_;
  double celsius_[4] = {25.0, 25.0, 25.0, 25.0};
  uint8_t config_[2] = {0, 0};
};

}  // namespace sim
