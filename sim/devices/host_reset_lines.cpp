/*
 * Turns a supervisor hold on the reset input, a self-reset and a power restart into one reset at a
 * time. All three enter through enterReset(), which opens a record and pulls the state output low.
 * The way out is maybeLeave(), tried whenever a condition clears: once nothing holds the host it
 * schedules leave() after the boot delay, and leave() checks the conditions again before it closes
 * the record and releases the output.
 */
#include "host_reset_lines.h"

#include <cstdio>
#include <stdexcept>

#include "mcu/chip.h"

namespace sim {

HostResetLines::HostResetLines(Scheduler& scheduler, GpioPort& port, int resetPin, int statePin)
    : BoardPart("host reset lines"), sched_(scheduler), port_(port), resetPin_(resetPin), statePin_(statePin) {
  stateHandle_ = port_.addDevice(statePin_, "host: reset-state output");
  resetLow_ = !port_.level(resetPin_);
  port_.addListener(resetPin_, [this](bool level) { onResetLine(level); });
}

const char* HostResetLines::CauseName(Cause cause) {
  switch (cause) {
    case Cause::Supervisor: return "the supervisor";
    case Cause::Self: return "itself";
    case Cause::Power: return "power-on";
  }
  return "?";
}

Nanos HostResetLines::heldTotal() const { return heldBefore_ + (resetLow_ ? sched_.now() - lowSince_ : 0); }

void HostResetLines::onResetLine(bool level) {
  const bool low = !level;
  if (low == resetLow_) return;
  resetLow_ = low;
  if (low) {
    lowSince_ = sched_.now();
    // A host already in reset keeps its record and cause; this hold is added to that record's
    // heldLow on release.
    if (!inReset_) enterReset(Cause::Supervisor);
    return;
  }
  const Nanos held = sched_.now() - lowSince_;
  heldBefore_ += held;
  if (!resets_.empty() && inReset_) resets_.back().heldLow += held;
  if (inReset_ && stuck_) report("stuck in reset");
  maybeLeave();
}

bool HostResetLines::resetSelf() {
  if (inReset_) return false;
  enterReset(Cause::Self);
  // With the defaults the pulse ends 1 ms after the call and leave() runs at 51 ms, provided the
  // reset line is high and the host not stuck.
  pulseOver_ = false;
  pulseEvent_ = sched_.after(kSelfResetPulse, [this] {
    pulseEvent_ = 0;
    pulseOver_ = true;
    maybeLeave();
  });
  return true;
}

void HostResetLines::setStuck(bool stuck) {
  stuck_ = stuck;
  if (!stuck_) maybeLeave();
}

void HostResetLines::powerRestart() {
  if (leaveEvent_ != 0) sched_.cancel(leaveEvent_);
  if (pulseEvent_ != 0) sched_.cancel(pulseEvent_);
  leaveEvent_ = pulseEvent_ = 0;
  // The cancelled pulse event can no longer set this, and maybeLeave() would wait for it for good.
  pulseOver_ = true;
  resetLow_ = !port_.level(resetPin_);
  if (resetLow_) lowSince_ = sched_.now();
  inReset_ = false;  // the previous reset, if any, ends with the power
  enterReset(Cause::Power);
  maybeLeave();
}

void HostResetLines::enterReset(Cause cause) {
  if (leaveEvent_ != 0) sched_.cancel(leaveEvent_);
  leaveEvent_ = 0;
  inReset_ = true;
  Reset r;
  r.start = sched_.now();
  r.cause = cause;
  resets_.push_back(r);
  ++byCause_[static_cast<int>(cause)];
  port_.deviceDrive(stateHandle_, Drive::Low);
}

void HostResetLines::maybeLeave() {
  if (!inReset_ || stuck_ || resetLow_ || !pulseOver_ || leaveEvent_ != 0) return;
  leaveEvent_ = sched_.after(bootDelay_, [this] {
    leaveEvent_ = 0;
    leave();
  });
}

void HostResetLines::leave() {
  // The line may have gone low, or the host been set stuck, during the boot delay; it then stays
  // in reset until the next maybeLeave() starts a full delay again.
  if (!inReset_ || stuck_ || resetLow_ || !pulseOver_) return;
  inReset_ = false;
  resets_.back().running = sched_.now();
  port_.deviceDrive(stateHandle_, Drive::None);
  report("running again");
  // Even with a delay of 0 the next reset goes through the scheduler, so leave() does not nest,
  // and storm_ is checked again in case it was switched off meanwhile.
  if (storm_)
    sched_.after(stormAfter_, [this] {
      if (storm_) resetSelf();
    });
}

void HostResetLines::report(const char* outcome) {
  if (!onReport || resets_.empty()) return;
  const Reset& r = resets_.back();
  if (r.cause == Cause::Power) return;  // the board's own power-on line says it
  char text[160];
  std::snprintf(text, sizeof text, "reset by %s, PC7 held low for %.3f ms, %s", CauseName(r.cause),
                static_cast<double>(r.heldLow) / 1e6, outcome);
  onReport(text);
}

namespace {
// Pins: the reset input, then the reset-state output, on one port.
const PartType kHostResetType("host-reset-lines", [](const PartSite& site) {
  const PinId reset = site.pin(0), state = site.pin(1);
  // One GpioPort reference serves both pins, so a row that spans two ports is refused.
  if (reset.port != state.port) throw std::logic_error("host reset lines on two ports");
  return std::make_unique<HostResetLines>(site.scheduler, site.chip.port(reset.port), reset.pin, state.pin);
});
}  // namespace

}  // namespace sim
