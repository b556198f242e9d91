// Cortex-M0 system peripherals at 0xE000E000: SysTick, NVIC and the SCB
// registers the firmware uses (AIRCR reset request, SHPR2/3 priorities,
// ICSR pend bits), and the exception state of the core: which exceptions
// are pending and active, and at what priority the core executes.
#pragma once
#include <cstdint>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Chip;

class CorePeripherals : public Peripheral {
 public:
  explicit CorePeripherals(Chip& chip);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;

  // ---- interrupt requests from the peripheral models
  // Level request (USART, I2C, EXTI): pending while high, and pending again
  // after the handler returns when still high.
  void setIrqLine(int irq, bool level);
  void setExceptionPending(int exception);

  bool irqEnabled(int irq) const { return (iser_ >> irq) & 1u; }
  bool irqPending(int irq) const { return (ispr_ >> irq) & 1u; }
  int priorityOf(int exception) const;  // 0..3, lower is more urgent; negative for NMI/HardFault
  int executionPriority() const;        // 4 in thread mode
  // Exception number of the most urgent pending exception that could preempt
  // the current execution priority, or 0.
  int nextToTake() {
    if (sched_.now() >= nextWrap_) catchUpTick();
    return pendPendSV_ || pendSysTick_ || (ispr_ & iser_) != 0u ? mostUrgentPending() : 0;
  }
  void enter(int exception);
  void leave(int exception);
  int activeDepth() const { return static_cast<int>(active_.size()); }
  int deepestNesting() const { return deepest_; }

  // ---- SysTick
  void clockChanged();
  uint32_t sysTickReload() const { return load_; }
  bool sysTickRunning() const { return (ctrl_ & 1u) != 0; }
  // The next wrap of a counter that keeps its wraps as times (kNever when
  // none is due that way): the core's sleep and the polling loops' skips
  // end there as at an event.
  Nanos nextWrap() {
    if (sched_.now() >= nextWrap_) catchUpTick();
    return nextWrap_;
  }
  // The chip switched between the linked firmware and an emulated core.
  void coreChanged();

 private:
  Chip& chip_;
  Scheduler& sched_;
  // NVIC
  uint32_t iser_ = 0;
  uint32_t ispr_ = 0;
  uint32_t lines_ = 0;
  uint32_t ipr_[8] = {};
  // SCB
  uint32_t shpr2_ = 0;
  uint32_t shpr3_ = 0;
  bool pendSysTick_ = false;
  bool pendPendSV_ = false;
  std::vector<int> active_;
  int deepest_ = 0;
  // SysTick
  uint32_t ctrl_ = 0;
  uint32_t load_ = 0;
  bool countFlag_ = false;
  Nanos periodStart_ = 0;  // when the counter last reloaded
  Nanos periodNs_ = 0;
  // The wraps: an event for each (on an emulated core, which runs ahead to
  // the scheduler's next event), or their times (the linked firmware: the
  // wrap only sets flags, which are looked at only after every event due at
  // its nanosecond has run, so the wraps need no event: catchUpTick).
  Scheduler::EventId wrapEvent_ = 0;
  Nanos wrapAt_ = kNever;  // the wrap event's time
  Nanos nextWrap_ = kNever;
  // reloadPeriodNs() for the reload and counter clock it was worked out for.
  Nanos periodForLoadNs_ = 0;
  uint32_t periodLoad_ = 0;
  uint32_t periodHz_ = 0;
  bool periodKnown_ = false;

  int mostUrgentPending() const;
  void sysTickStart(Nanos firstWrapIn);
  void sysTickStop();
  void sysTickWrap();
  void wrapAt(Nanos when);  // the counter reloads at `when`: flags, next wrap
  void catchUpTick();       // the wraps up to now take place
  Nanos cyclesToNs(uint64_t cycles) const;
  Nanos reloadPeriodNs();
  uint32_t sysTickClockHz() const;
  uint32_t currentVal() const;
};

}  // namespace sim
