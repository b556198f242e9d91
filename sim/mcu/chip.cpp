#include "chip.h"

#include <cstdio>
#include <cstdlib>

#include "core_peripherals.h"
#include "exti.h"
#include "flash_interface.h"
#include "flash_memory.h"
#include "gpio.h"
#include "i2c.h"
#include "iwdg.h"
#include "rcc.h"
#include "system_memory.h"
#include "tim.h"
#include "usart.h"

namespace sim {

Chip* Chip::active_ = nullptr;

namespace {
constexpr uint32_t kExceptionEntryCycles = 16;  // stacking and vector fetch
constexpr uint32_t kExceptionExitCycles = 16;
}  // namespace

const char* ResetCauseName(ResetCause cause) {
  switch (cause) {
    case ResetCause::PowerOn: return "power-on";
    case ResetCause::Watchdog: return "watchdog";
    case ResetCause::Software: return "software";
  }
  return "?";
}

Chip::Chip(Scheduler& scheduler) : sched_(scheduler) {
  core_ = std::make_unique<CorePeripherals>(*this);
  rcc_ = std::make_unique<Rcc>(*this);
  flash_ = std::make_unique<FlashInterface>(*this);
  exti_ = std::make_unique<Exti>(*this);
  syscfg_ = std::make_unique<Syscfg>(*this);
  iwdg_ = std::make_unique<Iwdg>(*this);
  flashMemory_ = std::make_unique<FlashMemory>(*this);
  sysmem_ = std::make_unique<SystemMemory>(*flashMemory_);
  bootAlias_ = std::make_unique<BootAlias>(*this, *flashMemory_, *sysmem_);
  const char names[5] = {'A', 'B', 'C', 'D', 'F'};
  const uint32_t clockBits[5] = {1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 22};
  const uint32_t bases[5] = {0x48000000u, 0x48000400u, 0x48000800u, 0x48000C00u, 0x48001400u};
  for (int i = 0; i < 5; ++i) {
    ports_[i] = std::make_unique<GpioPort>(*this, names[i], clockBits[i]);
    attach(bases[i], 0x400, ports_[i].get());
    // The port's bit in RCC_AHBRSTR puts it back to its reset state.
    GpioPort* port = ports_[i].get();
    rcc_->onPeripheralReset(0x28, clockBits[i], [port] { port->reset(); });
  }
  rcc_->onPeripheralReset(0x0C, 1u << 0, [this] {
    syscfg_->reset();
    pinWatchChanged();
  });
  attach(0xE000E000u, 0x1000, core_.get());
  attach(0x40021000u, 0x400, rcc_.get());
  attach(0x40022000u, 0x400, flash_.get());
  attach(0x40010400u, 0x400, exti_.get());
  attach(0x40010000u, 0x400, syscfg_.get());
  attach(0x40003000u, 0x400, iwdg_.get());
  attach(FlashMemory::kBase, FlashMemory::kSize, flashMemory_.get());
  attach(SystemMemory::kBase, SystemMemory::kMappedSize, sysmem_.get());
  attach(0x00000000u, FlashMemory::kSize, bootAlias_.get());
  // USART1: the serial service port (interrupt 27, kernel clock selectable).
  usart1_ = std::make_unique<Usart>(*this);
  attach(Usart::kBase, 0x400, usart1_.get());
  // I2C1 (host bus, interrupt 23, kernel clock selectable) and I2C2 (sensor bus, PCLK).
  i2c1_ = std::make_unique<I2c>(*this, "I2C1", 23, 1u << 21, [this] { return rcc_->i2c1ClockHz(); });
  i2c2_ = std::make_unique<I2c>(*this, "I2C2", 24, 1u << 22, [this] { return rcc_->pclkHz(); });
  attach(0x40005400u, 0x400, i2c1_.get());
  attach(0x40005800u, 0x400, i2c2_.get());
  // TIM2 (the RGB LED's PWM), clocked from the APB timer clock (PCLK at APB prescaler 1).
  tim2_ = std::make_unique<Timer>(*this, "TIM2", 1u << 0, [this] { return rcc_->timerClockHz(); });
  attach(0x40000000u, 0x400, tim2_.get());
  addClockListener([this] { tim2_->clockChanged(); });
}

Chip::~Chip() {
  if (active_ == this) active_ = nullptr;
}

std::function<bool()> Chip::pinsInAlternateFunction(char portName, int pinA, int pinB, uint32_t function) {
  return [this, portName, pinA, pinB, function] {
    GpioPort& p = port(portName);
    if (!rcc_->ahbEnabled(p.clockEnableBit())) return false;
    auto inFunction = [&p, function](int pin) {
      const uint32_t afr = p.read(pin < 8 ? 0x20u : 0x24u);
      return ((p.moder() >> (pin * 2)) & 3u) == 2u && ((afr >> ((pin & 7) * 4)) & 0xFu) == function;
    };
    return inFunction(pinA) && inFunction(pinB);
  };
}

GpioPort& Chip::port(char name) {
  switch (name) {
    case 'A': return *ports_[0];
    case 'B': return *ports_[1];
    case 'C': return *ports_[2];
    case 'D': return *ports_[3];
    default: return *ports_[4];
  }
}

void Chip::attach(uint32_t base, uint32_t size, Peripheral* model) {
  map_.push_back({base, size, model});
  lastHit_ = nullptr;
}

Peripheral* Chip::lookup(uint32_t address, uint32_t* offset) {
  if (lastHit_ != nullptr && address - lastHit_->base < lastHit_->size) {
    *offset = address - lastHit_->base;
    return lastHit_->model;
  }
  for (auto& m : map_) {
    if (address - m.base < m.size) {
      lastHit_ = &m;
      *offset = address - m.base;
      return m.model;
    }
  }
  return nullptr;
}

void Chip::setEmulatedCore(bool on) {
  if (on == emulatedCore_) return;
  emulatedCore_ = on;
  core_->coreChanged();
}

Nanos Chip::nextWake() {
  const Nanos next = sched_.nextTime(), wrap = core_->nextWrap();
  return wrap < next ? wrap : next;
}

uint32_t Chip::busRead(uint32_t address) {
  if (unwinding_) return 0u;
  if (!emulatedCore_) {
    // An emulated core charges its own cycles and never skips a read.
    if (poll_ == Poll::Status && address == pollAddress_ && waited_ == pollWait_) skipPolledReads();
    advanceTime(2);
  }
  uint32_t offset = 0;
  Peripheral* p = lookup(address, &offset);
  uint32_t value = 0;
  if (p != nullptr) {
    value = p->read(offset & ~3u);
    notePollRead(address, value, p, offset & ~3u);
  } else {
    ++unmapped_;
    reportViolation("read of unmapped address");
    breakPoll();
  }
  deliverInterrupts();
  return value;
}

void Chip::notePollRead(uint32_t address, uint32_t value, const Peripheral* p, uint32_t offset) {
  if (poll_ == Poll::None || address != pollAddress_ || value != pollValue_ ||
      (poll_ != Poll::Once && waited_ != pollWait_)) {
    poll_ = Poll::Once;
    pollAddress_ = address;
    pollValue_ = value;
  } else if (poll_ == Poll::Once) {
    poll_ = fastForward_ && p->changesOnlyAtEvents(offset) ? Poll::Status : Poll::Plain;
    pollWait_ = waited_;
  }
  waited_ = 0;
}

void Chip::skipPolledReads() {
  if (!fastForward_ || watchEveryStep) return;
  const Nanos now = sched_.now();
  const Nanos next = nextWake();
  const Nanos limit = next < runLimit ? next : runLimit;
  if (limit == kNever || limit <= now) return;
  const uint32_t hz = rcc_->hclkHz();
  if (hz != cycleHz_) setCycleTime(hz);
  // Round k (a read, and the loop's wait after it) from here ends at now +
  // (k * (2 + wait) * 10^12 + remainder) / (HCLK * 1000) ns; every round
  // ending before the limit finds nothing changed. The first read of a
  // round that reaches it is made for real.
  const uint64_t roundCycles = 2ull + pollWait_;
  const uint64_t roundPico = roundCycles * 1000000000000ull;
  const unsigned __int128 room =
      static_cast<unsigned __int128>(limit - now) * cycleDivisor_ - cyclePicoRemainder_;  // at least 1
  const uint64_t reads = static_cast<uint64_t>((room - 1u) / roundPico);
  if (reads == 0) return;
  const unsigned __int128 total = static_cast<unsigned __int128>(reads) * roundPico + cyclePicoRemainder_;
  cyclePicoRemainder_ = static_cast<uint64_t>(total % cycleDivisor_);
  charged_ += roundCycles * reads;
  readsSkipped_ += reads;
  sched_.runUntil(now + static_cast<Nanos>(total / cycleDivisor_));  // before the next event: runs nothing
}

void Chip::busWrite(uint32_t address, uint32_t value) {
  if (unwinding_) return;
  breakPoll();
  if (!emulatedCore_) advanceTime(2);
  uint32_t offset = 0;
  Peripheral* p = lookup(address, &offset);
  if (p != nullptr) {
    p->write(offset & ~3u, value);
  } else {
    ++unmapped_;
    reportViolation("write to unmapped address");
  }
  deliverInterrupts();
}

uint32_t Chip::hclkHz() const { return rcc_->hclkHz(); }

void Chip::setCycleTime(uint32_t hz) {
  cycleHz_ = hz;
  cycleDivisor_ = static_cast<uint64_t>(hz) * 1000ull;
  for (uint32_t n = 0; n <= kShortStep; ++n) {
    stepNs_[n] = n * 1000000000000ull / cycleDivisor_;
    stepRest_[n] = n * 1000000000000ull % cycleDivisor_;
  }
}

// A short step (an access, an intrinsic, an exception entry) at an
// unchanged clock, with nothing due and no one watching, is the common case:
// worked out here without a call; everything else in advanceTimeFully.
inline void Chip::advanceTime(uint32_t cycles) {
  if (cycles > kShortStep || rcc_->hclkHz() != cycleHz_) {
    advanceTimeFully(cycles);
    return;
  }
  charged_ += cycles;
  // From the table: both parts below one divisor, so at most one carry;
  // the same result as the division.
  uint64_t rest = cyclePicoRemainder_ + stepRest_[cycles];
  const bool carry = rest >= cycleDivisor_;
  rest -= carry ? cycleDivisor_ : 0u;
  cyclePicoRemainder_ = rest;
  sched_.runUntil(sched_.now() + stepNs_[cycles] + (carry ? 1u : 0u));
  if (watchEveryStep || sched_.now() >= runLimit) stepWatched();
}

void Chip::advanceTimeFully(uint32_t cycles) {
  charged_ += cycles;
  const uint32_t hz = rcc_->hclkHz();
  if (hz != cycleHz_) setCycleTime(hz);  // the remainder carries over to the new rate
  // cycles * 10^12 / (HCLK * 1000) ns, the remainder kept for the next step.
  uint64_t ns;
  if (cycles <= kShortStep) {
    uint64_t rest = cyclePicoRemainder_ + stepRest_[cycles];
    const bool carry = rest >= cycleDivisor_;
    rest -= carry ? cycleDivisor_ : 0u;
    ns = stepNs_[cycles] + (carry ? 1u : 0u);
    cyclePicoRemainder_ = rest;
  } else {
    const unsigned __int128 total =
        static_cast<unsigned __int128>(cycles) * 1000000000000ull + cyclePicoRemainder_;  // no overflow
    ns = static_cast<uint64_t>(total / cycleDivisor_);
    cyclePicoRemainder_ = static_cast<uint64_t>(total % cycleDivisor_);
  }
  sched_.runUntil(sched_.now() + ns);
  if (watchEveryStep || sched_.now() >= runLimit) stepWatched();
}

void Chip::stepWatched() {
  if (onTimeStep) {
    onTimeStep();
    breakPoll();  // the board may have run a call or let the caller change things
  }
}

void Chip::spendCycles(uint32_t cycles) {
  if (unwinding_) return;
  breakPoll();
  advanceTime(cycles);
  deliverInterrupts();
}

void Chip::busyWait(uint32_t cycles) {
  if (unwinding_) return;
  // One wait after a read of a polling run keeps the run going, unless an
  // event ran in it: the next read would see what that event changed only
  // once it is made, after the skip it decides on.
  const Nanos next = nextWake();
  if (poll_ == Poll::None || waited_ != 0) {
    breakPoll();
  } else {
    waited_ = cycles;
  }
  advanceTime(cycles);
  if (sched_.now() >= next) breakPoll();
  deliverInterrupts();
}

void Chip::setPrimask(bool masked) {
  if (unwinding_) return;
  breakPoll();
  primask_ = masked;
  if (!masked) deliverInterrupts();
}

void Chip::primaskInstruction(bool masked) {
  if (unwinding_) return;
  breakPoll();
  advanceTime(1);
  const bool wasMasked = primask_;
  deliverInterrupts();
  primask_ = masked;
  // Only lifting the mask lets more through: unmasked before, the look
  // above took everything due.
  if (wasMasked && !masked) deliverInterrupts();
}

// After every access and intrinsic: mostly nothing to take, found here
// without a call; the entries and returns in takeInterrupts.
void Chip::deliverInterrupts() {
  if (primask_ || emulatedCore_) return;
  const int exception = core_->nextToTake();
  if (exception != 0) takeInterrupts(exception);
}

// Takes `exception`, then each one pending after it, until none is left.
void Chip::takeInterrupts(int exception) {
  for (; exception != 0; exception = core_->nextToTake()) {
    core_->enter(exception);
    advanceTime(kExceptionEntryCycles);
    void (*handler)(void) = nullptr;
    if (firmware_.vectors != nullptr && exception < firmware_.vectorCount) handler = firmware_.vectors[exception];
    if (handler == nullptr) {
      std::fprintf(stderr, "sim: exception %d has no vector\n", exception);
      std::abort();
    }
    breakPoll();
    handler();
    core_->leave(exception);
    advanceTime(kExceptionExitCycles);
    breakPoll();  // the handler's own reads are no run of the code it interrupted
  }
}

void Chip::waitForInterrupt() {
  if (unwinding_) return;
  breakPoll();
  if (!emulatedCore_) advanceTime(1);  // an emulated core charged its WFI itself
  // The core wakes for any pending exception that could preempt the current
  // priority, whether or not PRIMASK lets it run.
  int exception;
  while ((exception = core_->nextToTake()) == 0) {
    const Nanos next = sched_.nextTime(), wrap = core_->nextWrap();
    if (next > runLimit && wrap > runLimit) {
      if (runLimit == kNever) {
        std::fprintf(stderr, "sim: the core sleeps with nothing left to wake it\n");
        std::abort();
      }
      sched_.runUntil(runLimit);  // idle up to where the board wants control back
    } else if (wrap < next) {
      sched_.runUntil(wrap);  // nothing due before the tick's wrap
    } else {
      sched_.runNext();
    }
    if ((watchEveryStep || sched_.now() >= runLimit) && onTimeStep) onTimeStep();
  }
  breakPoll();
  // What woke it, unless PRIMASK holds it back: nothing has changed since.
  if (!primask_ && !emulatedCore_) takeInterrupts(exception);
}

void Chip::requestReset(ResetCause cause) {
  unwinding_ = true;
  breakPoll();
  throw ChipReset{cause};
}

void Chip::jumpTo(uint32_t address) {
  if (!unwinding_) {
    JumpRecord r;
    r.time = static_cast<uint64_t>(now());
    r.address = address;
    r.msp = msp_;
    r.primask = primask_;
    r.rccCr = rcc_->read(0x00);
    r.rccCfgr = rcc_->read(0x04);
    r.rccCir = rcc_->read(0x08);
    r.rccCfgr2 = rcc_->read(0x2C);
    r.rccCfgr3 = rcc_->read(0x30);
    r.sysTickCtrl = core_->read(0x10);
    r.sysTickLoad = core_->read(0x14);
    r.sysTickVal = core_->read(0x18);
    r.memMode = syscfg_->memMode();
    r.hclkHz = hclkHz();
    jumps_.push_back(r);
  }
  unwinding_ = true;
  breakPoll();
  throw CoreJump{address};
}

void Chip::applyReset(ResetCause cause) {
  unwinding_ = false;
  primask_ = false;
  inBootloader_ = false;
  breakPoll();
  cyclePicoRemainder_ = 0;
  core_->reset();
  rcc_->reset();
  exti_->reset();
  syscfg_->reset();
  for (auto& m : map_) {
    if (m.model != core_.get() && m.model != rcc_.get() && m.model != exti_.get() && m.model != syscfg_.get()) {
      m.model->reset();
    }
  }
  rcc_->setResetFlags(cause);
  notifyClockChange();
}

void Chip::pinWatchChanged() {
  for (auto& p : ports_) {
    if (p) p->watchChanged();
  }
}

void Chip::notifyClockChange() {
  core_->clockChanged();
  for (auto& l : clockListeners_) l();
}

void Chip::reportViolation(const std::string& what) {
  if (violations_.size() < 1000) violations_.push_back(what);
}

}  // namespace sim
