#include "scheduler.h"

namespace sim {

Scheduler::Slot* Scheduler::find(EventId id) {
  const uint64_t slot = id & 0xFFFFFFFFu;
  if (slot >= slots_.size()) return nullptr;
  Slot& s = slots_[slot];
  return s.generation == static_cast<uint32_t>(id >> 32) ? &s : nullptr;
}

void Scheduler::place(uint32_t index, const Entry& e) {
  heap_[index] = e;
  slots_[e.slot].heapIndex = index;
}

void Scheduler::siftUp(uint32_t index) {
  const Entry e = heap_[index];
  while (index > 0) {
    const uint32_t parent = (index - 1) / 2;
    if (!before(e, heap_[parent])) break;
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, e);
}

void Scheduler::siftDown(uint32_t index) {
  const Entry e = heap_[index];
  const uint32_t n = static_cast<uint32_t>(heap_.size());
  for (;;) {
    uint32_t child = 2 * index + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], e)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, e);
}

void Scheduler::push(uint32_t slot, Nanos when) {
  if (when < now_) when = now_;
  heap_.push_back(Entry{when, order_++, slot});
  siftUp(static_cast<uint32_t>(heap_.size() - 1));
}

void Scheduler::removeFromHeap(uint32_t index) {
  slots_[heap_[index].slot].heapIndex = kNotQueued;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (index == heap_.size()) return;
  place(index, last);
  siftUp(index);
  siftDown(slots_[last.slot].heapIndex);
}

void Scheduler::release(uint32_t slot) {
  Slot& s = slots_[slot];
  s.fn = nullptr;
  ++s.generation;
  if (s.generation == 0) s.generation = 1;  // ids stay non-zero
  free_.push_back(slot);
}

Scheduler::EventId Scheduler::at(Nanos when, std::function<void()> fn) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.fn = std::move(fn);
  push(slot, when);
  return idOf(slot, s.generation);
}

Scheduler::EventId Scheduler::reschedule(EventId id, Nanos when) {
  Slot* s = find(id);
  if (s == nullptr || (s->heapIndex == kNotQueued && !s->running)) return 0;
  const uint32_t slot = static_cast<uint32_t>(id & 0xFFFFFFFFu);
  if (s->heapIndex != kNotQueued) removeFromHeap(s->heapIndex);
  // A new id: one kept from before the move no longer names the event.
  if (++s->generation == 0) s->generation = 1;
  push(slot, when);
  return idOf(slot, s->generation);
}

void Scheduler::cancel(EventId id) {
  Slot* s = find(id);
  if (s == nullptr || s->heapIndex == kNotQueued) return;
  const uint32_t slot = static_cast<uint32_t>(id & 0xFFFFFFFFu);
  removeFromHeap(s->heapIndex);
  if (!s->running) release(slot);  // a running callback is released when it returns
}

void Scheduler::runOne() {
  const Entry e = heap_.front();
  now_ = e.when;
  // The event leaves the queue before it runs: it may schedule, cancel,
  // move itself, or reset the chip (which unwinds through here).
  removeFromHeap(0);
  Slot& s = slots_[e.slot];
  s.running = true;
  struct Done {
    Scheduler& sched;
    uint32_t slot;
    ~Done() {
      Slot& s = sched.slots_[slot];
      s.running = false;
      if (s.heapIndex == kNotQueued) sched.release(slot);
    }
  } done{*this, e.slot};
  s.fn();
}

void Scheduler::runDueUntil(Nanos t) {
  while (!heap_.empty() && heap_.front().when <= t) runOne();
  if (t > now_) now_ = t;
}

bool Scheduler::runNext() {
  if (heap_.empty()) return false;
  const Nanos t = heap_.front().when;
  while (!heap_.empty() && heap_.front().when == t) runOne();
  return true;
}

void Scheduler::clear() {
  while (!heap_.empty()) {
    const uint32_t slot = heap_.back().slot;
    removeFromHeap(static_cast<uint32_t>(heap_.size() - 1));
    if (!slots_[slot].running) release(slot);
  }
}

}  // namespace sim
