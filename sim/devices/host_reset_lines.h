// The host processor's reset at pin level: its reset input on PC7 (the host
// is held in reset while the line is low; open drain with the board's
// pull-up) and its reset-state output on PC6 (pulled low while the host is in
// reset, for any reason; let go, so the pull-up takes it high, when the host
// leaves reset after its boot delay).
//
// The host's software can reset the host itself, the host can be stuck in
// reset (PC6 stays low whatever PC7 does), and it can reset itself again as
// soon as it comes out of reset (a reset storm). Every reset is counted by
// its cause; the last kResetsKept are kept as records with who caused them
// and how long PC7 was held low meanwhile (a storm's hundreds of thousands
// do not pile up). Each is reported as one line when the host runs again
// (or, stuck, when PC7 is let go); a reset by the board's power-on is not
// reported, the board says it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "devices/board_part.h"
#include "mcu/gpio.h"
#include "mcu/scheduler.h"
#include "recent_log.h"

namespace sim {

class HostResetLines : public BoardPart {
 public:
  enum class Cause { Supervisor, Self, Power };
  static constexpr Nanos kDefaultBootDelay = 50 * kMilli;
  // The host's own reset pulse when its software resets it.
  static constexpr Nanos kSelfResetPulse = 1 * kMilli;
  static constexpr size_t kResetsKept = 256;

  struct Reset {
    Nanos start = 0;  // entry into reset (PC6 falls)
    Cause cause = Cause::Power;
    Nanos heldLow = 0;       // PC7 low during this reset, in total
    Nanos running = kNever;  // PC6 rose again; kNever while still in reset
  };

  HostResetLines(Scheduler& scheduler, GpioPort& port, int resetPin, int statePin);
  HostResetLines(const HostResetLines&) = delete;
  HostResetLines& operator=(const HostResetLines&) = delete;

  bool running() const { return !inReset_; }
  // The host's software resets the host; false when it is in reset already.
  bool resetSelf();
  void setStuck(bool stuck);
  bool stuck() const { return stuck_; }
  void setBootDelay(Nanos delay) { bootDelay_ = delay; }
  Nanos bootDelay() const { return bootDelay_; }
  // A new self-reset `after` the host has come out of reset (0: at once).
  void setResetStorm(bool on, Nanos after = 0) {
    storm_ = on;
    stormAfter_ = after;
  }
  bool resetStorm() const { return storm_; }
  // PC7 is low now (the supervisor holds the host in reset).
  bool heldBySupervisor() const { return resetLow_; }

  // The board's power went off and on: the host starts from reset.
  void powerRestart();
  void powerOnReset() override { powerRestart(); }

  // The last kResetsKept resets, oldest first; resets().total() counts all.
  const RecentLog<Reset>& resets() const { return resets_; }
  uint64_t resetsBy(Cause cause) const { return byCause_[static_cast<int>(cause)]; }
  Nanos heldTotal() const;  // all the time PC7 has been low, the current hold included

  static const char* CauseName(Cause cause);
  // One line per host reset, without the time stamp.
  std::function<void(const std::string& text)> onReport;

 private:
  Scheduler& sched_;
  GpioPort& port_;
  int resetPin_, statePin_;
  int stateHandle_;
  bool inReset_ = false;
  bool stuck_ = false;
  bool storm_ = false;
  bool resetLow_ = false;
  bool pulseOver_ = true;
  Nanos bootDelay_ = kDefaultBootDelay;
  Nanos stormAfter_ = 0;
  Nanos lowSince_ = 0;
  Nanos heldBefore_ = 0;  // completed holds
  Scheduler::EventId leaveEvent_ = 0;
  Scheduler::EventId pulseEvent_ = 0;
  RecentLog<Reset> resets_{kResetsKept};
  uint64_t byCause_[3] = {};

  void onResetLine(bool level);
  void enterReset(Cause cause);
  void maybeLeave();
  void leave();
  void report(const char* outcome);
};

}  // namespace sim
