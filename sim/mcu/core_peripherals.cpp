/*
 * Turns register accesses, interrupt lines and timer wraps into pending flags, and picks among
 * them by priority. enter() moves an exception from pending to active; leave() drops it again and
 * pends a level that is still high. SysTick is not counted clock by clock: the start and length of
 * the period are kept, and the counter value is worked out from the time. Wraps arrive as
 * scheduler events on an emulated core, or else as a stored time that catchUpTick() works off,
 * which is why register accesses call it first.
 */
#include "core_peripherals.h"

#include "chip.h"

namespace sim {

namespace {
constexpr uint32_t kSysTickCtrl = 0x010, kSysTickLoad = 0x014, kSysTickVal = 0x018, kSysTickCalib = 0x01C;
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIpr0 = 0x400, kIpr7 = 0x41C;
constexpr uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
constexpr uint32_t kShpr2 = 0xD1C, kShpr3 = 0xD20;
constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25;
constexpr uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
}  // namespace

CorePeripherals::CorePeripherals(Chip& chip) : chip_(chip), sched_(chip.scheduler()) {}

void CorePeripherals::reset() {
  iser_ = ispr_ = lines_ = 0;
  for (auto& p : ipr_) p = 0;
  shpr2_ = shpr3_ = 0;
  pendSysTick_ = pendPendSV_ = false;
  active_.clear();
  // Cancels an outstanding wrap event, so a tick started before the reset cannot set flags after
  // it.
  sysTickStop();
  ctrl_ = 0;
  load_ = 0;
  countFlag_ = false;
}

int CorePeripherals::priorityOf(int exception) const {
  if (exception == 2) return -2;  // NMI
  if (exception == 3) return -1;  // HardFault
  if (exception == kExceptionSVCall) return static_cast<int>((shpr2_ >> 30) & 3u);
  if (exception == kExceptionPendSV) return static_cast<int>((shpr3_ >> 22) & 3u);
  if (exception == kExceptionSysTick) return static_cast<int>((shpr3_ >> 30) & 3u);
  const int irq = exception - kIrqBase;
  if (irq < 0 || irq >= kIrqCount) return 3;
  // Each word holds four interrupts, one per byte, with the priority in the byte's top two bits.
  // For irq 6 that is word 1 and a shift of 2 * 8 + 6 = 22.
  return static_cast<int>((ipr_[irq >> 2] >> ((irq & 3) * 8 + 6)) & 3u);
}

int CorePeripherals::executionPriority() const {
  // One step below the least urgent configurable priority (3), so with nothing active every
  // pending, enabled exception can be taken.
  int prio = 4;
  for (int e : active_) {
    const int p = priorityOf(e);
    if (p < prio) prio = p;
  }
  return prio;
}

int CorePeripherals::mostUrgentPending() const {
  const int current = executionPriority();
  int best = 0;
  // Starting at the current priority makes the result 0 when nothing beats it: with a priority 1
  // handler active, a pending priority 1 exception has to wait.
  int bestPrio = current;
  auto consider = [&](int exception) {
    const int p = priorityOf(exception);
    if (p < bestPrio) {  // strictly more urgent preempts; ties go to the lower number
      bestPrio = p;
      best = exception;
    }
  };
  // The order of these calls settles ties, because an equal priority does not replace the earlier
  // candidate.
  if (pendPendSV_) consider(kExceptionPendSV);
  if (pendSysTick_) consider(kExceptionSysTick);
  const uint32_t ready = ispr_ & iser_;
  if (ready != 0u) {
    for (int irq = 0; irq < kIrqCount; ++irq) {
      if ((ready >> irq) & 1u) consider(kIrqBase + irq);
    }
  }
  return best;
}

void CorePeripherals::enter(int exception) {
  // The pending flag drops on entry rather than on return, so a tick that wraps while its handler
  // runs is kept for another run.
  if (exception == kExceptionSysTick) pendSysTick_ = false;
  else if (exception == kExceptionPendSV) pendPendSV_ = false;
  else if (exception >= kIrqBase) ispr_ &= ~(1u << (exception - kIrqBase));
  active_.push_back(exception);
  if (static_cast<int>(active_.size()) > deepest_) deepest_ = static_cast<int>(active_.size());
}

void CorePeripherals::leave(int exception) {
  for (auto it = active_.rbegin(); it != active_.rend(); ++it) {
    if (*it == exception) {
      // base() of a reverse iterator points one element past the one it refers to, so it has to
      // advance once for erase() to hit the match.
      active_.erase(std::next(it).base());
      break;
    }
  }
  if (exception >= kIrqBase) {
    const int irq = exception - kIrqBase;
    if ((lines_ >> irq) & 1u) ispr_ |= 1u << irq;  // level still asserted: pending again
  }
}

void CorePeripherals::setIrqLine(int irq, bool level) {
  if (irq < 0 || irq >= kIrqCount) return;
  const uint32_t bit = 1u << irq;
  if (level) {
    lines_ |= bit;
    // While the handler is active the high level is only noted in lines_; leave() pends it if it
    // is still high by then. Pending it here would run the handler again even if it had served the
    // request.
    bool isActive = false;
    for (int e : active_) isActive |= (e == kIrqBase + irq);
    if (!isActive) ispr_ |= bit;
  } else {
    // Only the level drops. A request already latched in ispr_ stays until it is entered or
    // cleared through ICPR.
    lines_ &= ~bit;
  }
}

void CorePeripherals::setExceptionPending(int exception) {
  if (exception == kExceptionSysTick) pendSysTick_ = true;
  else if (exception == kExceptionPendSV) pendPendSV_ = true;
  else if (exception >= kIrqBase) ispr_ |= 1u << (exception - kIrqBase);
}

uint32_t CorePeripherals::read(uint32_t offset) {
  catchUpTick();
  switch (offset) {
    case kSysTickCtrl: {
      const uint32_t v = ctrl_ | (countFlag_ ? (1u << 16) : 0u);
      countFlag_ = false;  // COUNTFLAG clears on read
      return v;
    }
    case kSysTickLoad:
      // Injected fault: the confirmation read of a tick set-up fails.
      if (chip_.faults().consume(step::kTick)) return 0u;
      return load_;
    case kSysTickVal: return currentVal();
    case kSysTickCalib: return 0x40000000u | 5999u;  // 6 MHz reference absent on this part: SKEW only
    case kIser:
    case kIcer: return iser_;
    case kIspr:
    case kIcpr: return ispr_;
    case kCpuid: return 0x410CC200u;  // Cortex-M0 r0p0
    case kIcsr: {
      uint32_t v = 0;
      if (pendSysTick_) v |= kIcsrPendStSet;
      if (pendPendSV_) v |= kIcsrPendSvSet;
      // The number of the exception entered last, or 0 in thread mode.
      if (!active_.empty()) v |= static_cast<uint32_t>(active_.back()) & 0x3Fu;
      return v;
    }
    case kAircr: return 0xFA050000u;
    case kScr:
    case kCcr: return 0u;
    case kShpr2: return shpr2_;
    case kShpr3: return shpr3_;
    default:
      if (offset >= kIpr0 && offset <= kIpr7) return ipr_[(offset - kIpr0) / 4];
      return 0u;
  }
}

void CorePeripherals::write(uint32_t offset, uint32_t value) {
  catchUpTick();
  switch (offset) {
    case kSysTickCtrl: {
      const bool wasOn = (ctrl_ & 1u) != 0;
      const uint32_t oldClk = ctrl_ & 4u;
      ctrl_ = value & 0x7u;
      const bool on = (ctrl_ & 1u) != 0;
      if (on && !wasOn) {
        sysTickStart(reloadPeriodNs());
      } else if (!on && wasOn) {
        sysTickStop();
      } else if (on && oldClk != (ctrl_ & 4u)) {
        clockChanged();
      }
      return;
    }
    // A wrap already due keeps its time; wrapAt() picks up the new reload for the period after it.
    case kSysTickLoad: load_ = value & 0x00FFFFFFu; return;
    case kSysTickVal:
      // Writing clears the counter; it reloads on the next clock.
      countFlag_ = false;
      if ((ctrl_ & 1u) != 0) sysTickStart(reloadPeriodNs());
      return;
    case kIser: iser_ |= value; return;
    case kIcer: iser_ &= ~value; return;
    case kIspr: ispr_ |= value; return;
    case kIcpr: ispr_ &= ~value | lines_; return;  // a still-asserted level stays pending
    case kIcsr:
      // Clears are tested after sets, so a write carrying both bits for one exception leaves it
      // not pending.
      if (value & kIcsrPendStSet) pendSysTick_ = true;
      if (value & kIcsrPendStClr) pendSysTick_ = false;
      if (value & kIcsrPendSvSet) pendPendSV_ = true;
      if (value & kIcsrPendSvClr) pendPendSV_ = false;
      return;
    case kAircr:
      // The request counts only with the key in the upper half, as in 0x05FA0004; other writes are
      // ignored.
      if ((value >> 16) == 0x05FAu && (value & (1u << 2)) != 0u) chip_.requestReset(ResetCause::Software);
      return;
    case kShpr2: shpr2_ = value & 0xC0000000u; return;
    case kShpr3: shpr3_ = value & 0xC0C00000u; return;
    default:
      // Keeps just the top two bits of each byte, the ones priorityOf() reads, so the rest read
      // back as zero.
      if (offset >= kIpr0 && offset <= kIpr7) ipr_[(offset - kIpr0) / 4] = value & 0xC0C0C0C0u;
      return;
  }
}

uint32_t CorePeripherals::sysTickClockHz() const {
  const uint32_t hclk = chip_.hclkHz();
  return (ctrl_ & 4u) != 0 ? hclk : hclk / 8u;
}

Nanos CorePeripherals::cyclesToNs(uint64_t cycles) const {
  const uint64_t hz = sysTickClockHz();
  // Avoids a division by zero when the clock is stopped.
  if (hz == 0) return kSecond;
  // Rounds up, so a wrap never comes before its last cycle is complete: one cycle at 48 MHz gives
  // 21 ns, not 20.
  return (cycles * 1000000000ull + hz - 1) / hz;
}

// A whole period (LOAD + 1 counter clocks), worked out again only when the
// reload or the counter clock changed.
Nanos CorePeripherals::reloadPeriodNs() {
  const uint32_t hz = sysTickClockHz();
  // periodKnown_ forces the first calculation, when the initial zeros could match a real zero
  // reload and clock.
  if (hz != periodHz_ || load_ != periodLoad_ || !periodKnown_) {
    periodHz_ = hz;
    periodLoad_ = load_;
    periodKnown_ = true;
    periodForLoadNs_ = cyclesToNs(static_cast<uint64_t>(load_) + 1u);
  }
  return periodForLoadNs_;
}

uint32_t CorePeripherals::currentVal() const {
  if ((ctrl_ & 1u) == 0 || periodNs_ == 0) return 0u;
  const Nanos elapsed = chip_.now() - periodStart_;
  const uint64_t cycles = elapsed * sysTickClockHz() / 1000000000ull;
  const uint64_t period = static_cast<uint64_t>(load_) + 1u;
  // Counts down from load_. With a reload of 5999 at 6 MHz, 250 us into the period 1500 cycles
  // have passed and the value is 4499.
  return cycles >= period ? 0u : static_cast<uint32_t>(period - 1 - cycles);
}

void CorePeripherals::sysTickStart(Nanos firstWrapIn) {
  sysTickStop();
  periodNs_ = reloadPeriodNs();
  // Places the start so that the period ends at the first wrap. For a full period that is now; for
  // a shorter first wrap it lies in the past, and currentVal() starts part of the way down.
  periodStart_ = chip_.now() + firstWrapIn - periodNs_;
  if (load_ == 0) return;  // a zero reload stops the counter
  const Nanos first = chip_.now() + firstWrapIn;
  if (!chip_.emulatedCore()) {
    nextWrap_ = first;
    return;
  }
  wrapAt_ = first;
  wrapEvent_ = sched_.at(first, [this] { sysTickWrap(); });
}

void CorePeripherals::sysTickStop() {
  if (wrapEvent_ != 0) sched_.cancel(wrapEvent_);
  wrapEvent_ = 0;
  wrapAt_ = kNever;
  nextWrap_ = kNever;
}

// `when` may lie in the past. Starting the new period there, not at the current time, keeps late
// catching up from shifting later wraps.
void CorePeripherals::wrapAt(Nanos when) {
  countFlag_ = true;
  if ((ctrl_ & 2u) != 0) pendSysTick_ = true;
  periodStart_ = when;
  periodNs_ = reloadPeriodNs();
}

void CorePeripherals::sysTickWrap() {
  wrapAt(chip_.now());
  // The running wrap event moves on to the next wrap.
  wrapAt_ = load_ != 0 ? chip_.now() + periodNs_ : kNever;
  wrapEvent_ = load_ != 0 ? sched_.reschedule(wrapEvent_, wrapAt_) : 0;
}

// Several wraps may be due at once. With a 1 ms period, nextWrap_ at 1 ms and the time at 3.5 ms,
// the loop runs for 1, 2 and 3 ms and leaves 4 ms. The flags are single bits, so these wraps pend
// one exception.
void CorePeripherals::catchUpTick() {
  // The reload and the clock are those of every wrap up to now: a write of
  // either catches up first.
  while (sched_.now() >= nextWrap_) {
    const Nanos when = nextWrap_;
    wrapAt(when);
    nextWrap_ = load_ != 0 ? when + periodNs_ : kNever;
  }
}

void CorePeripherals::coreChanged() {
  catchUpTick();
  // The due time moves between the two forms unchanged, so switching neither loses nor repeats a
  // wrap. Catching up first means that an overdue time is not handed to the scheduler.
  if (chip_.emulatedCore() && nextWrap_ != kNever) {
    wrapAt_ = nextWrap_;
    nextWrap_ = kNever;
    wrapEvent_ = sched_.at(wrapAt_, [this] { sysTickWrap(); });
  } else if (!chip_.emulatedCore() && wrapEvent_ != 0) {
    sched_.cancel(wrapEvent_);
    wrapEvent_ = 0;
    nextWrap_ = wrapAt_;
    wrapAt_ = kNever;
  }
}

void CorePeripherals::clockChanged() {
  catchUpTick();
  if ((ctrl_ & 1u) == 0) return;
  // The counter keeps its value; what is left of the period runs at the new rate.
  const uint64_t remaining = static_cast<uint64_t>(currentVal()) + 1u;
  sysTickStart(cyclesToNs(remaining));
}

}  // namespace sim
