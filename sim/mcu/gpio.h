// GPIO port model. Each pin is a line on the board: the chip's output
// driver (push-pull or open-drain), alternate-function drivers, devices that
// pull the line low or drive it, internal pull resistors and the board's own
// pull-ups, combined as a wired-AND. IDR reads the line.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Chip;

enum class Drive : uint8_t { None, Low, High };

class GpioPort : public Peripheral {
 public:
  GpioPort(Chip& chip, char name, uint32_t clockEnableBit);
  uint32_t clockEnableBit() const { return clockBit_; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;

  char name() const { return name_; }
  bool level(int pin) const { return (levels_ >> pin) & 1u; }
  // What the chip itself drives on the pin (mode and output latch).
  Drive chipDrive(int pin) const;
  uint32_t moder() const { return moder_; }
  uint32_t odr() const { return odr_; }

  // ---- board side
  // A device drives the line (Low for open-drain pull-down, High for push-pull
  // high, None to let go). Each device has its own handle.
  int addDevice(int pin, const std::string& who);
  void deviceDrive(int handle, Drive drive);
  void setBoardPullUp(int pin, bool on);
  // Alternate-function output: a peripheral model drives its pin, seen on
  // the line while the pin is in alternate function `function` (-1: any).
  void setAlternateDrive(int pin, Drive drive, int function = -1);
  using Listener = std::function<void(bool level)>;
  void addListener(int pin, Listener listener);
  // Level history with times, kept for the pins asked for.
  void recordHistory(int pin, bool on = true);
  const std::vector<std::pair<Nanos, bool>>& history(int pin) const { return history_[pin]; }
  // Conflicts seen (a push-pull high against a device pulling low, ...).
  const std::vector<std::string>& conflicts() const { return conflicts_; }

 private:
  struct DeviceDriver {
    int pin;
    std::string who;
    Drive drive;
  };
  Chip& chip_;
  char name_;
  uint32_t clockBit_;
  uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, afr_[2] = {0, 0};
  uint32_t levels_ = 0;
  uint32_t boardPullUps_ = 0;
  Drive altDrive_[16] = {};
  int altFunction_[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<DeviceDriver> devices_;
  // The pins some device pulls low, and those some device drives high.
  uint32_t devicesLow_ = 0, devicesHigh_ = 0;
  std::vector<Listener> listeners_[16];
  bool recording_[16] = {};
  std::vector<std::pair<Nanos, bool>> history_[16];
  std::vector<std::string> conflicts_;

  bool clocked() const;
  void resolve(uint32_t pins);
  bool resolvePin(int pin, Drive own) const;
};

}  // namespace sim
