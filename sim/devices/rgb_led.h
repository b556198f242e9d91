// The board's RGB status LED: three diodes from the supply to the red,
// green and blue pins (PA1, PA2, PA3), each lit while its pin is low. The
// LED knows nothing of the timer: it measures each pin's duty cycle from the
// pin's last edges (the lit share of the last full period, or the steady
// level when no edge has come for two periods) and shows brightness 0-255
// per colour. A change is reported (onChange) once two looks 3 ms apart
// agree, so the channels updating one after the other show as one change
// (for periods of up to a few milliseconds). The LED reads the edges the
// port keeps (GpioPort::lastEdges) and watches the pins edge by edge only
// while no look is due: the first edge then schedules one. So a steady PWM
// with looks due keeps no event for its edges (GpioPort::driveLazily).
#pragma once
#include <cstdint>
#include <functional>

#include "devices/board_part.h"
#include "mcu/gpio.h"
#include "mcu/scheduler.h"

namespace sim {

class RgbLed : public BoardPart {
 public:
  RgbLed(Scheduler& scheduler, GpioPort& red, int redPin, GpioPort& green, int greenPin, GpioPort& blue, int bluePin);

  // 0xRRGGBB as measured now.
  uint32_t color() const;
  uint8_t brightness(int index) const;  // 0 red, 1 green, 2 blue
  // The settled colour after each change.
  std::function<void(Nanos when, uint32_t color)> onChange;
  uint32_t settledColor() const { return settled_; }

 private:
  struct Channel {
    GpioPort* port;
    int pin;
  };
  Scheduler& sched_;
  Channel ch_[3];
  uint32_t settled_ = 0;
  uint32_t candidate_ = 0;
  Scheduler::EventId settleEvent_ = 0;

  Nanos lastEdge() const;  // of any channel, 0 before the first
  uint8_t brightness(int index, const GpioPort::Edges& e) const;
  void watchEdges(bool on);
  void scheduleSettle();
  void settle();  // the settle event
};

}  // namespace sim
