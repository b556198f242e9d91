#include "rgb_led.h"

#include <algorithm>

#include "mcu/chip.h"
#include "mcu/tim.h"

namespace sim {

namespace {
constexpr Nanos kSettle = 3 * kMilli;
constexpr Nanos kWatchAfterLastEdge = 10 * kMilli;

Nanos LastOf(const GpioPort::Edges& e) { return e.count > 0 ? e.at[e.count - 1] : 0; }
}  // namespace

RgbLed::RgbLed(Scheduler& scheduler, GpioPort& red, int redPin, GpioPort& green, int greenPin, GpioPort& blue,
               int bluePin)
    : BoardPart("RGB LED"), sched_(scheduler), ch_{{&red, redPin}, {&green, greenPin}, {&blue, bluePin}} {
  for (Channel& c : ch_) {
    c.port->keepEdges(c.pin);
    c.port->setEdgeHook(c.pin, [this](bool) { scheduleSettle(); });
  }
  watchEdges(true);
}

void RgbLed::watchEdges(bool on) {
  for (Channel& c : ch_) c.port->armEdgeHook(c.pin, on);
}

Nanos RgbLed::lastEdge() const {
  Nanos last = 0;
  for (const Channel& c : ch_) last = std::max(last, LastOf(c.port->lastEdges(c.pin)));
  return last;
}

uint8_t RgbLed::brightness(int index) const { return brightness(index, ch_[index].port->lastEdges(ch_[index].pin)); }

// From the channel's last edges `e`, as the port gives them now.
uint8_t RgbLed::brightness(int index, const GpioPort::Edges& e) const {
  const Channel& c = ch_[index];
  const bool lit = !c.port->level(c.pin);
  if (e.count < 3) return lit ? 255 : 0;
  const Nanos period = e.at[2] - e.at[0];
  if (period == 0 || sched_.now() - e.at[2] > 2 * period) return lit ? 255 : 0;  // steady
  // The level after the last edge is the current one; it held between the first two as well.
  const Nanos litTime = lit ? e.at[1] - e.at[0] : e.at[2] - e.at[1];
  // 255 * litTime / period rounded half up, in whole numbers.
  return static_cast<uint8_t>((510u * litTime + period) / (2u * period));
}

uint32_t RgbLed::color() const {
  return (static_cast<uint32_t>(brightness(0)) << 16) | (static_cast<uint32_t>(brightness(1)) << 8) | brightness(2);
}

void RgbLed::scheduleSettle() {
  if (settleEvent_ != 0) return;
  settleEvent_ = sched_.after(kSettle, [this] { settle(); });
  watchEdges(false);  // a look is due: the edges until then are read from the pins
}

void RgbLed::settle() {
  const Scheduler::EventId self = settleEvent_;
  settleEvent_ = 0;
  // A colour counts once two looks 3 ms apart agree.
  GpioPort::Edges e[3];
  Nanos last = 0;
  for (int i = 0; i < 3; ++i) {
    e[i] = ch_[i].port->lastEdges(ch_[i].pin);
    last = std::max(last, LastOf(e[i]));
  }
  const uint32_t now = (static_cast<uint32_t>(brightness(0, e[0])) << 16) |
                       (static_cast<uint32_t>(brightness(1, e[1])) << 8) | brightness(2, e[2]);
  if (now == candidate_ && now != settled_) {
    settled_ = now;
    if (onChange) {
      watchEdges(true);  // an edge the report makes schedules the next look itself
      onChange(sched_.now(), now);
      last = lastEdge();  // the report may have moved the pins
    }
  }
  candidate_ = now;
  // Watch while edges come, and long enough after the last one to see a
  // steady level: the same event moves on, in place.
  if (settleEvent_ == 0 && (sched_.now() - last < kWatchAfterLastEdge || candidate_ != settled_)) {
    settleEvent_ = sched_.reschedule(self, sched_.now() + kSettle);
    watchEdges(false);
  } else if (settleEvent_ == 0) {
    watchEdges(true);  // no look due: the next edge schedules one
  }
}

namespace {
// Pins: red, green, blue, on TIM2's channels 2-4, reached in alternate
// function 2.
const PartType kRgbLedType("rgb-led", [](const PartSite& site) {
  for (int i = 0; i < 3; ++i) site.chip.tim2().connectOutput(i + 2, site.port(i), site.pin(i).pin, 2);
  return std::make_unique<RgbLed>(site.scheduler, site.port(0), site.pin(0).pin, site.port(1), site.pin(1).pin,
                                  site.port(2), site.pin(2).pin);
});
}  // namespace

}  // namespace sim
