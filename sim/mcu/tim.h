// General-purpose timer model (TIM2 of the STM32F05x) for PWM output: the
// counter counting up from the timer clock through the prescaler to the
// auto-reload value, the update event (UG or overflow) that loads the
// preloaded prescaler, auto-reload (with ARPE) and compare values (with
// OCxPE), and four output-compare channels in frozen, forced or PWM modes 1
// and 2 with their polarity and enable bits. An enabled channel drives its pin
// through the GPIO alternate function it is wired to.
//
// The outputs change at their true instants: at each period start and at
// each compare match, kept only while some output toggles or a preloaded
// value waits for the next update, so a dark or steady output costs nothing.
// The period's due edges stand behind one scheduler event, which moves in
// place from each edge to the next; each edge keeps the place in the order
// of ties it would have as an event of its own. CNT reads the count at the
// current time.
//
// A toggling output whose pin nobody watches edge by edge (no trace,
// listener, armed hook or pin interrupt on it: GpioPort::mayDriveLazily)
// makes no event for its compare match: the pin is driven lazily, the port
// working out the line from the match's time and place in the order of
// ties whenever it is read, and the match takes place at its time at the
// next update or register access (catchUp). Only the update keeps an
// event then, one per period. Once someone watches the pin, its edges are
// made one by one again from the next due one (driveEdgeByEdge).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "gpio.h"
#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Chip;

class Timer : public Peripheral, public LazyPinDriver {
 public:
  Timer(Chip& chip, std::string name, uint32_t apb1ClockBit, std::function<uint32_t()> clockHz);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;

  // Channel 1-4 drives `pin` of `port` while the pin is in alternate function `function`.
  void connectOutput(int channel, GpioPort& port, int pin, int function);
  // The timer clock changed (the board's clock tree): the count goes on at the new rate.
  void clockChanged();

  // ---- observation
  const std::string& name() const { return name_; }
  bool running() const { return (cr1_ & 1u) != 0u; }
  uint32_t prescaler() const { return pscActive_; }
  uint32_t autoReload() const { return arrActive_; }
  uint32_t compare(int channel) const { return ccrActive_[channel - 1]; }  // in force now
  bool outputEnabled(int channel) const { return out_[channel - 1].enabled; }
  bool activeLow(int channel) const { return out_[channel - 1].activeLow; }
  uint32_t outputMode(int channel) const { return out_[channel - 1].mode; }  // OCxM, 0-7
  uint32_t count() const;
  Nanos periodNs() const;

  // Off: every output's edges are made one by one, watched or not (the
  // reference the lazy outputs are compared with). On by default.
  void setLazyOutputs(bool on);
  bool outputLazy(int channel) const { return out_[channel - 1].lazy; }
  void driveEdgeByEdge(GpioPort& port, int pin) override;

 private:
  // An edge the timer has due: its time and its place in the order of ties.
  struct Due {
    Nanos when = 0;
    uint64_t order = 0;
    bool armed = false;
  };
  struct Output {
    GpioPort* port = nullptr;
    int pin = 0;
    int function = -1;
    bool ref = false;  // OCxREF
    Due compare;
    bool refAfter = false;  // OCxREF from the compare match on
    bool lazy = false;      // the pin driven lazily (GpioPort::driveLazily)
    // What a period like the last one drives from its start and, lazy,
    // from the match (repeatPeriod).
    Drive startDrive = Drive::None;
    Drive afterDrive = Drive::None;
    // From CCMRx and CCER, taken at each write of them (configure()).
    uint32_t mode = 0;  // OCxM
    bool enabled = false;
    bool activeLow = false;
  };
  Chip& chip_;
  std::string name_;
  uint32_t clockBit_;
  std::function<uint32_t()> clockHz_;
  uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr_[2] = {0, 0}, ccer_ = 0;
  uint32_t psc_ = 0, arr_ = 0xFFFFFFFFu, ccr_[4] = {0, 0, 0, 0};
  uint32_t pscActive_ = 0, arrActive_ = 0xFFFFFFFFu, ccrActive_[4] = {0, 0, 0, 0};
  Output out_[4];
  // Counting: the count was `countAtAnchor_` at time anchorPs_ (picoseconds);
  // while stopped the count stays at frozenCount_.
  uint64_t anchorPs_ = 0;
  uint32_t frozenCount_ = 0;
  // The timer's event, at the earliest due edge; the id may name one that
  // ran (the scheduler then knows it no more), never another event.
  Scheduler::EventId event_ = 0;
  Due update_;
  uint64_t updatePs_ = 0;  // the period boundary the update is due for
  bool preloadPending_ = false;
  bool lazyOutputs_ = true;
  uint32_t lazyCount_ = 0;  // outputs driven lazily
  bool repeat_ = false;     // the next period starts like the last one (repeatPeriod)
  // The counter tick in picoseconds, for the clock and prescaler it was
  // worked out for.
  mutable uint64_t tickPs_ = 0;
  mutable uint32_t tickHz_ = 0;
  mutable uint32_t tickPsc_ = 0;
  mutable uint32_t clockNow_ = 0;  // the timer clock, while clockKnown_
  mutable bool clockKnown_ = false;

  bool clocked() const;
  void configure();  // the channels' modes and output bits from CCMRx and CCER
  uint64_t tickPs() const;
  uint64_t nowPs() const;
  uint64_t ticksSince(uint64_t anchorPs, uint64_t tick) const;
  bool toggles(uint32_t mode, int index) const;
  bool refAt(int index, uint32_t count) const;
  bool refIn(uint32_t mode, int index, uint32_t count) const;  // OCxREF in mode `mode`
  Drive driveFor(int index, bool ref) const;
  void drivePin(int index);
  void catchUp();     // the lazy outputs' compare matches that have come take place
  void update();      // update event: preloads taken, counter at 0
  void reschedule();  // outputs for the current count, next events
  void startPeriod(uint32_t count, uint64_t periodStartPs, uint64_t tick);
  void repeatPeriod(uint64_t periodStartPs, uint64_t tick);
  void cancelEvents();
  void arm(Due& due, uint64_t ps);
  Due* earliestDue(int* channel);
  void placeEvent();               // the event at the earliest due edge, or none
  void moveEvent(const Due& due);  // the event to `due`
  void edgeDue();                  // the event: the earliest due edge
  void writeCompare(int index, uint32_t value);
};

}  // namespace sim
