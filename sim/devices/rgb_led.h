// The board's RGB status LED: three diodes from the supply to the red,
// green and blue pins (PA1, PA2, PA3), each lit while its pin is low. The
// LED knows nothing of the timer: it measures each pin's duty cycle from the
// edges it sees (the lit share of the last full period, or the steady level
// when no edge has come for two periods) and shows brightness 0-255 per
// colour. A change is reported (onChange) once two looks 3 ms apart agree,
// so the channels updating one after the other show as one change (for
// periods of up to a few milliseconds).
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
    Nanos edges[3] = {0, 0, 0};  // the last three edges, oldest first
    int edgeCount = 0;
  };
  Scheduler& sched_;
  Channel ch_[3];
  uint32_t settled_ = 0;
  uint32_t candidate_ = 0;
  Scheduler::EventId settleEvent_ = 0;
  Nanos lastEdge_ = 0;

  void edge(int index);
  void scheduleSettle();
  void settle();  // the settle event
};

}  // namespace sim
