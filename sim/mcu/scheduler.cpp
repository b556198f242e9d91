#include "scheduler.h"

namespace sim {

Scheduler::Slot* Scheduler::find(EventId id) {
  const uint64_t slot = id & 0xFFFFFFFFu;
  if (slot >= slots_.size()) return nullptr;
  Slot& s = slots_[slot];
  return s.generation == static_cast<uint32_t>(id >> 32) ? &s : nullptr;
}

void Scheduler::place(uint32_t index, Nanos when, uint64_t order, uint32_t slot) {
  Entry& to = heap_[index];
  to.when = when;
  to.order = order;
  to.slot = slot;
  slots_[slot].heapIndex = index;
}

// A 4-ary heap: half the levels of a binary one, and the four children of a
// node sit side by side, so a sift touches fewer cache lines and moves fewer
// entries. The sifts take the entry to place into the hole at `index` as
// its three fields (in registers: an entry just written field by field and
// read back whole would wait for the stores) and write it once, where it
// ends up.
void Scheduler::settle(uint32_t index, Nanos when, uint64_t order, uint32_t slot) {
  if (index > 0 && earlier(when, order, heap_[(index - 1) / kArity])) {
    siftUp(index, when, order, slot);
  } else {
    siftDown(index, when, order, slot);
  }
}

void Scheduler::siftUp(uint32_t index, Nanos when, uint64_t order, uint32_t slot) {
  while (index > 0) {
    const uint32_t parent = (index - 1) / kArity;
    const Entry& p = heap_[parent];
    if (!earlier(when, order, p)) break;
    place(index, p.when, p.order, p.slot);
    index = parent;
  }
  place(index, when, order, slot);
}

void Scheduler::siftDown(uint32_t index, Nanos when, uint64_t order, uint32_t slot) {
  const Entry* const h = heap_.data();
  const uint32_t n = static_cast<uint32_t>(heap_.size());
  for (;;) {
    const uint32_t first = kArity * index + 1;
    if (first >= n) break;
    const uint32_t end = first + kArity < n ? first + kArity : n;
    // The earliest child, its key kept at hand.
    uint32_t child = first;
    Nanos childWhen = h[first].when;
    uint64_t childOrder = h[first].order;
    for (uint32_t c = first + 1; c < end; ++c) {
      if (earlier(h[c].when, h[c].order, childWhen, childOrder)) {
        child = c;
        childWhen = h[c].when;
        childOrder = h[c].order;
      }
    }
    if (!earlier(childWhen, childOrder, when, order)) break;
    place(index, childWhen, childOrder, h[child].slot);
    index = child;
  }
  place(index, when, order, slot);
}

void Scheduler::push(uint32_t slot, Nanos when, uint64_t order) {
  if (when < now_) when = now_;
  heap_.emplace_back();
  siftUp(static_cast<uint32_t>(heap_.size() - 1), when, order, slot);
}

void Scheduler::removeFromHeap(uint32_t index) {
  slots_[heap_[index].slot].heapIndex = kNotQueued;
  const Nanos when = heap_.back().when;
  const uint64_t order = heap_.back().order;
  const uint32_t slot = heap_.back().slot;
  heap_.pop_back();
  if (index == heap_.size()) return;
  settle(index, when, order, slot);
}

void Scheduler::release(uint32_t slot) {
  Slot& s = slots_[slot];
  fnOf(slot) = nullptr;
  ++s.generation;
  if (s.generation == 0) s.generation = 1;  // ids stay non-zero
  free_.push_back(slot);
}

Scheduler::EventId Scheduler::at(Nanos when, std::function<void()> fn) { return at(when, order_++, std::move(fn)); }

Scheduler::EventId Scheduler::at(Nanos when, uint64_t order, std::function<void()> fn) {
  dropStaleTop();
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
    if ((slot >> kBlockBits) >= fnBlocks_.size())
      fnBlocks_.push_back(std::make_unique<std::function<void()>[]>(kBlockSize));
  }
  fnOf(slot) = std::move(fn);
  push(slot, when, order);
  return idOf(slot, slots_[slot].generation);
}

Scheduler::EventId Scheduler::reschedule(EventId id, Nanos when, uint64_t order) {
  Slot* s = find(id);
  const uint32_t slot = static_cast<uint32_t>(id & 0xFFFFFFFFu);
  if (s == nullptr || (s->heapIndex == kNotQueued && !s->running)) return 0;
  // A new id: one kept from before the move no longer names the event.
  if (++s->generation == 0) s->generation = 1;
  const uint32_t generation = s->generation;
  if (staleTop_ && heap_.front().slot == slot) {
    // The running event moves on from the top, where its entry still is.
    staleTop_ = false;
    siftDown(0, when < now_ ? now_ : when, order, slot);
    return idOf(slot, generation);
  }
  dropStaleTop();
  if (s->heapIndex == kNotQueued) {
    push(slot, when, order);
  } else {
    // In place: the entry takes its new time and a new place in the order
    // of ties, as if cancelled and added again, and sifts from where it is.
    settle(s->heapIndex, when < now_ ? now_ : when, order, slot);
  }
  return idOf(slot, generation);
}

void Scheduler::cancel(EventId id) {
  Slot* s = find(id);
  if (s == nullptr || s->heapIndex == kNotQueued) return;
  dropStaleTop();
  const bool running = s->running;
  removeFromHeap(s->heapIndex);
  if (!running) release(static_cast<uint32_t>(id & 0xFFFFFFFFu));  // a running callback is released when it returns
}

void Scheduler::runOne() {
  const Nanos when = heap_.front().when;
  const uint32_t slot = heap_.front().slot;
  const uint64_t order = heap_.front().order;
  now_ = when;
  // The event leaves the queue before it runs: it may schedule, cancel,
  // move itself, or reset the chip (which unwinds through here). Its entry
  // stays at the top until then (staleTop_).
  slots_[slot].heapIndex = kNotQueued;
  staleTop_ = true;
  slots_[slot].running = true;
  struct Done {
    Scheduler& sched;
    uint32_t slot;
    bool wasInEvent;
    uint64_t outerOrder;
    ~Done() {
      sched.dropStaleTop();
      Slot& s = sched.slots_[slot];  // the slots may have moved while the callback ran
      s.running = false;
      if (s.heapIndex == kNotQueued) sched.release(slot);
      sched.inEvent_ = wasInEvent;
      sched.runningOrder_ = outerOrder;
    }
  } done{*this, slot, inEvent_, runningOrder_};
  inEvent_ = true;
  runningOrder_ = order;
  fnOf(slot)();
}

void Scheduler::runDueUntil(Nanos t) {
  dropStaleTop();
  while (!heap_.empty() && heap_.front().when <= t) runOne();
  if (t > now_) now_ = t;
}

bool Scheduler::runNext() {
  dropStaleTop();
  if (heap_.empty()) return false;
  const Nanos t = heap_.front().when;
  while (!heap_.empty() && heap_.front().when == t) runOne();
  return true;
}

Nanos Scheduler::nextTimeUnderStaleTop() const {
  // The earliest of the rest is one of the top's children.
  Nanos next = kNever;
  const size_t end = heap_.size() < kArity + 1 ? heap_.size() : kArity + 1;
  for (size_t i = 1; i < end; ++i) next = heap_[i].when < next ? heap_[i].when : next;
  return next;
}

void Scheduler::clear() {
  dropStaleTop();
  while (!heap_.empty()) {
    const uint32_t slot = heap_.back().slot;
    removeFromHeap(static_cast<uint32_t>(heap_.size() - 1));
    if (!slots_[slot].running) release(slot);
  }
}

}  // namespace sim
