// Discrete-event scheduler of the simulated board: virtual time in
// nanoseconds, events run in time order (ties in the order they were added).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sim {

using Nanos = uint64_t;
constexpr Nanos kMicro = 1000ull;
constexpr Nanos kMilli = 1000000ull;
constexpr Nanos kSecond = 1000000000ull;
constexpr Nanos kNever = ~0ull;

class Scheduler {
 public:
  using EventId = uint64_t;

  Nanos now() const { return now_; }
  // Schedules fn at `when` (not before now). Returns an id for cancel().
  EventId at(Nanos when, std::function<void()> fn);
  EventId after(Nanos delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
  void cancel(EventId id);
  Nanos nextTime() const { return events_.empty() ? kNever : events_.begin()->first.first; }
  // Runs every event due at or before t, then sets now to t (t >= now).
  void runUntil(Nanos t);
  // Jumps to the earliest event and runs every event at that time. False when none.
  bool runNext();
  void clear() { events_.clear(); }

 private:
  using Key = std::pair<Nanos, EventId>;
  std::map<Key, std::function<void()>> events_;
  std::map<EventId, Nanos> when_;
  Nanos now_ = 0;
  EventId next_ = 1;
  void runOne();
};

}  // namespace sim
