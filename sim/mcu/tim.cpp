#include "tim.h"

#include "chip.h"
#include "faults.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18,
                   kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34, kCcr4 = 0x40;
constexpr uint32_t kApb1Rstr = 0x10;
constexpr uint32_t kArpe = 1u << 7, kUg = 1u << 0;
constexpr uint32_t kModePwm1 = 6, kModePwm2 = 7, kModeForcedInactive = 4, kModeForcedActive = 5;
}  // namespace

Timer::Timer(Chip& chip, std::string name, uint32_t apb1ClockBit, std::function<uint32_t()> clockHz)
    : chip_(chip), name_(std::move(name)), clockBit_(apb1ClockBit), clockHz_(std::move(clockHz)) {
  chip_.rcc().onPeripheralReset(kApb1Rstr, clockBit_, [this] { reset(); });
}

bool Timer::clocked() const { return chip_.rcc().apb1Enabled(clockBit_); }

void Timer::reset() {
  catchUp();
  repeat_ = false;
  cancelEvents();
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = 0;
  ccmr_[0] = ccmr_[1] = 0;
  configure();
  psc_ = pscActive_ = 0;
  arr_ = arrActive_ = 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) {
    ccr_[i] = ccrActive_[i] = 0;
    out_[i].ref = false;
    drivePin(i);
  }
  frozenCount_ = 0;
  anchorPs_ = nowPs();
  preloadPending_ = false;
}

void Timer::connectOutput(int channel, GpioPort& port, int pin, int function) {
  Output& o = out_[channel - 1];
  o.port = &port;
  o.pin = pin;
  o.function = function;
  drivePin(channel - 1);
}

uint64_t Timer::nowPs() const { return chip_.now() * 1000ull; }

// The timer clock is asked for again only after the board said it changed
// (clockChanged): it follows HCLK and PCLK, whose changes the board reports.
uint64_t Timer::tickPs() const {
  if (!clockKnown_) {
    clockNow_ = clockHz_ ? clockHz_() : 8000000u;
    clockKnown_ = true;
  }
  const uint32_t hz = clockNow_;
  if (tickPs_ == 0 || hz != tickHz_ || pscActive_ != tickPsc_) {
    tickHz_ = hz;
    tickPsc_ = pscActive_;
    tickPs_ = 1000000000000ull * (static_cast<uint64_t>(pscActive_) + 1u) / (hz == 0 ? 1u : hz);
  }
  return tickPs_;
}

// Whole ticks from anchorPs to now; at a period start (the update's own
// event, less than a nanosecond after the boundary) without a division.
uint64_t Timer::ticksSince(uint64_t anchorPs, uint64_t tick) const {
  const uint64_t elapsed = nowPs() - anchorPs;
  return (tick == 0 || elapsed < tick) ? 0u : elapsed / tick;
}

uint32_t Timer::count() const {
  if (!running()) return frozenCount_;
  const uint64_t ticks = ticksSince(anchorPs_, tickPs());
  const uint64_t period = static_cast<uint64_t>(arrActive_) + 1u;
  return static_cast<uint32_t>(ticks < period ? ticks : ticks % period);
}

Nanos Timer::periodNs() const { return tickPs() * (static_cast<uint64_t>(arrActive_) + 1u) / 1000u; }

void Timer::configure() {
  for (uint32_t i = 0; i < 4; ++i) {
    Output& o = out_[i];
    o.mode = (ccmr_[i / 2] >> ((i & 1u) * 8u + 4u)) & 7u;
    o.enabled = ((ccer_ >> (4u * i)) & 1u) != 0u;
    o.activeLow = ((ccer_ >> (4u * i + 1u)) & 1u) != 0u;
  }
}

bool Timer::refAt(int index, uint32_t count) const { return refIn(outputMode(index + 1), index, count); }

bool Timer::refIn(uint32_t mode, int index, uint32_t count) const {
  switch (mode) {
    case kModePwm1: return count < ccrActive_[index];
    case kModePwm2: return count >= ccrActive_[index];
    case kModeForcedActive: return true;
    case kModeForcedInactive: return false;
    default: return out_[index].ref;  // frozen and the compare-match modes keep their level here
  }
}

bool Timer::toggles(uint32_t mode, int index) const {
  if (mode != kModePwm1 && mode != kModePwm2) return false;
  return ccrActive_[index] > 0u && ccrActive_[index] <= arrActive_;
}

Drive Timer::driveFor(int index, bool ref) const {
  if (!outputEnabled(index + 1)) return Drive::None;  // an output that is not enabled is not driven by the timer
  return (ref != activeLow(index + 1)) ? Drive::High : Drive::Low;
}

void Timer::drivePin(int index) {
  Output& o = out_[index];
  if (o.port == nullptr) return;
  if (o.lazy) {
    o.lazy = false;
    --lazyCount_;
    repeat_ = false;
    o.port->endLazy(o.pin);
  }
  o.port->setAlternateDrive(o.pin, driveFor(index, o.ref), o.function);
}

void Timer::catchUp() {
  if (lazyCount_ == 0) return;
  const Scheduler& sched = chip_.scheduler();
  for (Output& o : out_) {
    if (!o.lazy || !o.compare.armed || !sched.passed(o.compare.when, o.compare.order)) continue;
    o.compare.armed = false;
    o.ref = o.refAfter;
    o.port->lazyEdgeMade(o.pin);
  }
}

void Timer::driveEdgeByEdge(GpioPort& port, int pin) {
  catchUp();
  for (Output& o : out_) {
    if (!o.lazy || o.port != &port || o.pin != pin) continue;
    o.lazy = false;
    --lazyCount_;
    repeat_ = false;
    port.endLazy(pin);
  }
  placeEvent();  // a compare match still due gets the event, in its place
}

void Timer::setLazyOutputs(bool on) {
  lazyOutputs_ = on;
  if (on) return;
  for (Output& o : out_) {
    if (o.lazy) driveEdgeByEdge(*o.port, o.pin);
  }
}

void Timer::cancelEvents() {
  update_.armed = false;
  for (Output& o : out_) o.compare.armed = false;
  if (event_ != 0) chip_.scheduler().cancel(event_);
  event_ = 0;
}

// An edge due at `ps` (at the first whole nanosecond from it), taking its
// place in the order of ties now, as an event added now would.
void Timer::arm(Due& due, uint64_t ps) {
  const Nanos when = (ps + 999u) / 1000u;
  const Nanos now = chip_.now();
  due.when = when < now ? now : when;
  due.order = chip_.scheduler().takeOrder();
  due.armed = true;
}

// The earliest armed edge in the scheduler's order, and its channel (-1:
// the update); nullptr when none is armed.
Timer::Due* Timer::earliestDue(int* channel) {
  Due* first = update_.armed ? &update_ : nullptr;
  *channel = -1;
  for (int i = 0; i < 4; ++i) {
    const Due& d = out_[i].compare;
    if (d.armed && !out_[i].lazy &&
        (first == nullptr || d.when < first->when || (d.when == first->when && d.order < first->order))) {
      first = &out_[i].compare;
      *channel = i;
    }
  }
  return first;
}

void Timer::placeEvent() {
  int channel;
  const Due* first = earliestDue(&channel);
  Scheduler& sched = chip_.scheduler();
  if (first == nullptr) {
    if (event_ != 0) sched.cancel(event_);
    event_ = 0;
    return;
  }
  moveEvent(*first);
}

// The same event (queued, or the one running now) moves on: no new callbacks.
void Timer::moveEvent(const Due& due) {
  Scheduler& sched = chip_.scheduler();
  if (event_ != 0) event_ = sched.reschedule(event_, due.when, due.order);
  if (event_ == 0) event_ = sched.at(due.when, due.order, [this] { edgeDue(); });
}

void Timer::edgeDue() {
  int channel;
  Due* first = earliestDue(&channel);  // the edge due now
  if (first == nullptr) return;
  first->armed = false;
  if (channel < 0) {  // the update at the period boundary
    catchUp();        // the period's lazy compare matches, all before it
    const uint64_t keep = updatePs_;
    update();
    anchorPs_ = keep;  // the period boundary itself, not the rounded event time
    const uint64_t tick = tickPs();
    if (running() && nowPs() - keep < tick) {
      startPeriod(0, keep, tick);  // the count is 0: less than a tick since the boundary
    } else {
      reschedule();
    }
    return;
  }
  Output& o = out_[channel];
  o.ref = refAt(channel, ccrActive_[channel]);
  drivePin(channel);
  placeEvent();
}

void Timer::update() {
  pscActive_ = psc_;
  arrActive_ = arr_;
  for (int i = 0; i < 4; ++i) ccrActive_[i] = ccr_[i];
  preloadPending_ = false;
  sr_ |= 1u;  // UIF
  frozenCount_ = 0;
  anchorPs_ = nowPs();
}

void Timer::reschedule() {
  const uint32_t c = count();
  if (!running()) {
    repeat_ = false;
    for (int i = 0; i < 4; ++i) {
      out_[i].ref = refAt(i, c);
      drivePin(i);
    }
    cancelEvents();
    return;
  }
  const uint64_t tick = tickPs();
  startPeriod(c, anchorPs_ + (ticksSince(anchorPs_, tick) - c) * tick, tick);
}

// The outputs at count c of the period that began at periodStartPs, and the
// edges due from there; `tick` is tickPs().
void Timer::startPeriod(uint32_t c, uint64_t periodStartPs, uint64_t tick) {
  if (c == 0 && repeat_) {
    repeatPeriod(periodStartPs, tick);
    return;
  }
  uint32_t modes[4];
  bool lazy[4];
  for (int i = 0; i < 4; ++i) {
    Output& o = out_[i];
    modes[i] = outputMode(i + 1);
    o.ref = refIn(modes[i], i, c);
    // A match to come in this period on a pin nobody watches: driven lazily below.
    lazy[i] = lazyOutputs_ && o.port != nullptr && o.enabled && toggles(modes[i], i) && ccrActive_[i] > c &&
              o.port->mayDriveLazily(o.pin, o.function);
    if (!lazy[i]) drivePin(i);
  }
  bool anyToggles = false;
  for (int i = 0; i < 4; ++i) {
    const bool toggling = toggles(modes[i], i);
    anyToggles = anyToggles || toggling;
    if (!toggling || ccrActive_[i] <= c) {  // steady, or this period's match has passed
      out_[i].compare.armed = false;
      continue;
    }
    arm(out_[i].compare, periodStartPs + static_cast<uint64_t>(ccrActive_[i]) * tick);
  }
  for (int i = 0; i < 4; ++i) {
    if (!lazy[i]) continue;
    Output& o = out_[i];
    o.refAfter = refIn(modes[i], i, ccrActive_[i]);
    if (!o.lazy) ++lazyCount_;
    o.lazy = true;
    o.port->driveLazily(o.pin, *this, driveFor(i, o.ref), true, driveFor(i, o.refAfter), o.compare.when,
                        o.compare.order);
  }
  // The next period the same as this one when nothing waits for the update
  // and every toggling output is lazy: repeatPeriod.
  repeat_ = !preloadPending_;
  for (int i = 0; i < 4; ++i) {
    repeat_ = repeat_ && (lazy[i] || !toggles(modes[i], i));
    Output& o = out_[i];
    o.startDrive = driveFor(i, refIn(modes[i], i, 0));  // a lazy output's OCxREF at 0 is the opposite of refAfter
    o.afterDrive = driveFor(i, o.refAfter);
  }
  if (!anyToggles && !preloadPending_) {  // steady outputs: nothing to do until a register changes
    update_.armed = false;
  } else {
    updatePs_ = periodStartPs + (static_cast<uint64_t>(arrActive_) + 1u) * tick;
    arm(update_, updatePs_);
  }
  placeEvent();
}

// A period like the last one, from its start (nothing changed since that
// one began): the same steps as startPeriod without deciding them again.
void Timer::repeatPeriod(uint64_t periodStartPs, uint64_t tick) {
  for (Output& o : out_) {
    // Steady: what it drove (its OCxREF stays), a driver fight looked at again.
    if (!o.lazy && o.port != nullptr) o.port->setAlternateDrive(o.pin, o.startDrive, o.function);
  }
  for (int i = 0; i < 4; ++i) {
    if (out_[i].lazy) arm(out_[i].compare, periodStartPs + static_cast<uint64_t>(ccrActive_[i]) * tick);
  }
  updatePs_ = periodStartPs + (static_cast<uint64_t>(arrActive_) + 1u) * tick;
  arm(update_, updatePs_);
  for (Output& o : out_) {
    if (!o.lazy) continue;
    o.ref = !o.refAfter;
    o.port->driveLazily(o.pin, *this, o.startDrive, true, o.afterDrive, o.compare.when, o.compare.order);
  }
  // Every toggling output is lazy and the steady ones have no match armed:
  // the update is the earliest edge the event stands for.
  moveEvent(update_);
}

void Timer::clockChanged() {
  clockKnown_ = false;
  catchUp();
  if (!running()) return;
  const uint32_t c = count();
  // The count goes on from where it is, at the new tick.
  anchorPs_ = nowPs() - static_cast<uint64_t>(c) * tickPs();
  reschedule();
}

void Timer::writeCompare(int index, uint32_t value) {
  ccr_[index] = value;
  const bool preload = (ccmr_[index / 2] >> ((index & 1) * 8 + 3)) & 1u;
  if (!preload) {
    ccrActive_[index] = value;
  } else if (ccrActive_[index] != value) {
    preloadPending_ = true;
  }
  reschedule();
}

uint32_t Timer::read(uint32_t offset) {
  if (!clocked()) {
    chip_.reportViolation(name_ + " read without its clock");
    return 0u;
  }
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kSmcr: return smcr_;
    case kDier: return dier_;
    case kSr: return sr_;
    case kCcmr1: return ccmr_[0];
    case kCcmr2: return ccmr_[1];
    case kCcer: return ccer_;
    case kCnt: return count();
    case kPsc: return psc_;
    case kArr: return arr_;
    default:
      if (offset >= kCcr1 && offset <= kCcr4) return ccr_[(offset - kCcr1) / 4];
      return 0u;
  }
}

void Timer::write(uint32_t offset, uint32_t value) {
  if (!clocked()) {
    chip_.reportViolation(name_ + " written without its clock");
    return;
  }
  catchUp();  // what the lazy outputs did up to now, under the settings before the write
  switch (offset) {
    case kCr1: {
      const uint32_t c = count();
      const bool wasRunning = running();
      cr1_ = value & 0x3FFu;
      if (!wasRunning && running()) anchorPs_ = nowPs() - static_cast<uint64_t>(c) * tickPs();
      if (wasRunning && !running()) frozenCount_ = c;
      reschedule();
      return;
    }
    case kCr2: cr2_ = value; return;
    case kSmcr: smcr_ = value; return;
    case kDier: dier_ = value; return;
    case kSr: sr_ &= value; return;  // flags cleared by writing 0
    case kEgr:
      if ((value & kUg) != 0u) {
        update();
        reschedule();
      }
      return;
    case kCcmr1:
      ccmr_[0] = value & 0xFFFFu;
      configure();
      reschedule();
      return;
    case kCcmr2:
      ccmr_[1] = value & 0xFFFFu;
      configure();
      reschedule();
      return;
    case kCcer:
      ccer_ = value & 0xBBBBu;
      configure();
      reschedule();
      return;
    case kCnt: {
      const uint32_t c = value;
      frozenCount_ = c;
      anchorPs_ = nowPs() - static_cast<uint64_t>(c) * tickPs();
      reschedule();
      return;
    }
    case kPsc:
      psc_ = value & 0xFFFFu;
      if (psc_ != pscActive_) preloadPending_ = true;  // the prescaler always waits for the update
      reschedule();
      return;
    case kArr:
      // As a timer whose clock is not on yet: the value does not take and
      // the old one reads back.
      if (chip_.faults().consume(step::kLedTimer)) return;
      arr_ = value;
      if ((cr1_ & kArpe) == 0u) {
        arrActive_ = value;
      } else if (arr_ != arrActive_) {
        preloadPending_ = true;
      }
      reschedule();
      return;
    default:
      if (offset >= kCcr1 && offset <= kCcr4) writeCompare(static_cast<int>((offset - kCcr1) / 4), value);
      return;
  }
}

}  // namespace sim
