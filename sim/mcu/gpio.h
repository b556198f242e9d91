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

class GpioPort;

// A peripheral that drives a pin of a port lazily (GpioPort::driveLazily):
// while nobody watches the pin edge by edge it keeps the pin's next edge as
// a time, and the port works out the line from it whenever it is read.
class LazyPinDriver {
 public:
  // Someone watches the pin now: its edges are made one by one again from
  // here (the driver calls GpioPort::endLazy).
  virtual void driveEdgeByEdge(GpioPort& port, int pin) = 0;

 protected:
  ~LazyPinDriver() = default;
};

class GpioPort : public Peripheral {
 public:
  GpioPort(Chip& chip, char name, uint32_t clockEnableBit);
  uint32_t clockEnableBit() const { return clockBit_; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;

  char name() const { return name_; }
  bool level(int pin) const {
    if (((lazyPins_ >> pin) & 1u) != 0u) return lazyLevel(pin);
    return (levels_ >> pin) & 1u;
  }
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
  void setAlternateDrive(int pin, Drive drive, int function = -1) {
    // Nothing changed on a line no device drives: it keeps its level (a
    // driven one is looked at again, for a driver fight).
    if (altDrive_[pin] == drive && altFunction_[pin] == function &&
        (((devicesLow_ | devicesHigh_) >> pin) & 1u) == 0u) {
      return;
    }
    changeAlternateDrive(pin, drive, function);
  }
  using Listener = std::function<void(bool level)>;
  void addListener(int pin, Listener listener);
  // Level history with times, kept for the pins asked for.
  void recordHistory(int pin, bool on = true);
  const std::vector<std::pair<Nanos, bool>>& history(int pin) const { return history_[pin]; }
  // Conflicts seen (a push-pull high against a device pulling low, ...).
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  // The times of a pin's last three level changes, oldest first, kept from
  // keepEdges() on for the pins asked for (lazily driven edges included).
  struct Edges {
    Nanos at[3] = {0, 0, 0};
    int count = 0;  // up to 3
  };
  void keepEdges(int pin);
  Edges lastEdges(int pin) const;
  // A hook called at each level change while armed (before the listeners);
  // an armed hook watches the pin edge by edge, a disarmed one does not.
  void setEdgeHook(int pin, Listener hook);
  void armEdgeHook(int pin, bool armed);

  // ---- lazily driven pins
  // True when the pin's line is what a push-pull alternate-function driver
  // in `function` drives and nothing watches its edges one by one (no
  // listener, history, armed hook or EXTI line on it), no device drives it.
  bool mayDriveLazily(int pin, int function) const;
  // `driver` drives `now` on the pin from this instant and, when `edgeDue`,
  // `after` from `when` (at place `order` in the order of ties): the line
  // follows without an event for the edge. Anything that would watch or
  // change the pin first makes its edges one by one again.
  void driveLazily(int pin, LazyPinDriver& driver, Drive now, bool edgeDue, Drive after, Nanos when, uint64_t order);
  // The driver's due edge has come: the line takes it, at its own time.
  void lazyEdgeMade(int pin);
  // The driver drives the pin edge by edge again, from what it drives now.
  void endLazy(int pin);
  // The EXTI lines or their port selection changed: pins they now watch are
  // driven edge by edge again.
  void watchChanged();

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
  uint32_t edgePins_ = 0;  // the pins whose last edges are kept
  Edges edges_[16];
  Listener hooks_[16];
  uint32_t hooksArmed_ = 0;
  // A lazily driven pin's due edge.
  struct LazyEdge {
    LazyPinDriver* driver = nullptr;
    bool due = false;
    Drive after = Drive::None;
    Nanos when = 0;
    uint64_t order = 0;
  };
  uint32_t lazyPins_ = 0;
  LazyEdge lazy_[16];

  bool clocked() const;
  void resolve(uint32_t pins);
  bool resolvePin(int pin, Drive own) const;
  bool watched(int pin) const;
  void changeAlternateDrive(int pin, Drive drive, int function);
  bool lazyEdgePassed(int pin) const;
  bool lazyLevel(int pin) const;
  uint32_t levelsNow() const;
  void setLevel(int pin, bool level, Nanos when);  // a lazily driven line, which nothing watches
  void recordEdge(int pin, Nanos when);
  // The lazily driven pins among `pins` go back to edge by edge.
  void realise(uint32_t pins);
};

}  // namespace sim
