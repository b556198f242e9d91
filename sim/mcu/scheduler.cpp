#include "scheduler.h"

namespace sim {

Scheduler::EventId Scheduler::at(Nanos when, std::function<void()> fn) {
  if (when < now_) when = now_;
  const EventId id = next_++;
  events_.emplace(Key{when, id}, std::move(fn));
  when_.emplace(id, when);
  return id;
}

void Scheduler::cancel(EventId id) {
  auto it = when_.find(id);
  if (it == when_.end()) return;
  events_.erase(Key{it->second, id});
  when_.erase(it);
}

void Scheduler::runOne() {
  auto it = events_.begin();
  now_ = it->first.first;
  when_.erase(it->first.second);
  // The event leaves the queue before it runs: it may schedule, cancel, or
  // reset the chip (which unwinds through here).
  std::function<void()> fn = std::move(it->second);
  events_.erase(it);
  fn();
}

void Scheduler::runUntil(Nanos t) {
  while (!events_.empty() && events_.begin()->first.first <= t) runOne();
  if (t > now_) now_ = t;
}

bool Scheduler::runNext() {
  if (events_.empty()) return false;
  const Nanos t = events_.begin()->first.first;
  while (!events_.empty() && events_.begin()->first.first == t) runOne();
  return true;
}

}  // namespace sim
