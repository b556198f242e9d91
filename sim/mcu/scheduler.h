// Discrete-event scheduler of the simulated board: virtual time in
// nanoseconds, events run in time order (ties in the order they were added).
// Events live in preallocated slots ordered by a 4-ary heap: scheduling,
// cancelling and running one allocate nothing once the slots are there
// (a callback's captures up to two pointers are stored in place), and a
// periodic event (the SysTick wrap, the watchdog's expiry, the LED timer's
// edges) moves in place.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

using Nanos = uint64_t;
constexpr Nanos kMicro = 1000ull;
constexpr Nanos kMilli = 1000000ull;
constexpr Nanos kSecond = 1000000000ull;
constexpr Nanos kNever = ~0ull;

class Scheduler {
 public:
  using EventId = uint64_t;  // never 0: callers keep 0 for "none"

  Nanos now() const { return now_; }
  // Schedules fn at `when` (not before now). Returns an id for cancel().
  EventId at(Nanos when, std::function<void()> fn);
  EventId after(Nanos delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
  // A place in the order of ties, the one an event added now would get. A
  // model that keeps several due times behind one event (the timer's edges
  // of a period) takes one for each due time as it would add an event for
  // it, and puts the event at the earliest with at() or reschedule() below:
  // everything then runs in the order the separate events would have run.
  uint64_t takeOrder() { return order_++; }
  EventId at(Nanos when, uint64_t order, std::function<void()> fn);
  // Moves a queued event, or the running one (from inside its callback), to
  // `when` with its callback, as if cancelled and added again. Returns its
  // new id, or 0 when `id` is neither (it ran or was cancelled).
  EventId reschedule(EventId id, Nanos when) { return reschedule(id, when, order_++); }
  EventId reschedule(EventId id, Nanos when, uint64_t order);
  // Does nothing for an event that ran or was cancelled.
  void cancel(EventId id);
  Nanos nextTime() const {
    if (staleTop_) return nextTimeUnderStaleTop();
    return heap_.empty() ? kNever : heap_.front().when;
  }
  // Whether an event at `when` with place `order` in the order of ties
  // would have run by now: before now, or at now and either ahead of the
  // event running (inside a callback) or anywhere (outside one, every
  // event due now has run). A model that keeps due times of its own
  // without events (the timer's unwatched edges) asks it.
  bool passed(Nanos when, uint64_t order) const {
    return when < now_ || (when == now_ && (!inEvent_ || order < runningOrder_));
  }
  // Runs every event due at or before t, then sets now to t (t >= now).
  void runUntil(Nanos t) {
    if (heap_.empty() || heap_.front().when > t) {
      if (t > now_) now_ = t;
      return;
    }
    runDueUntil(t);
  }
  // Jumps to the earliest event and runs every event at that time. False when none.
  bool runNext();
  void clear();

 private:
  static constexpr uint32_t kNotQueued = ~0u;
  static constexpr uint32_t kArity = 4;
  struct Slot {
    uint32_t generation = 1;          // the id's upper half; a freed slot's ids go stale
    uint32_t heapIndex = kNotQueued;  // its place in the heap; the sifts update it at every move
    bool running = false;
  };
  struct Entry {
    Nanos when;
    uint64_t order;  // ties run in the order added
    uint32_t slot;
  };
  std::vector<Slot> slots_;
  // Each slot's callback, in blocks that never move: a running callback
  // stays put while it adds events.
  static constexpr uint32_t kBlockBits = 6;
  static constexpr uint32_t kBlockSize = 1u << kBlockBits;
  std::vector<std::unique_ptr<std::function<void()>[]>> fnBlocks_;
  std::vector<uint32_t> free_;
  std::vector<Entry> heap_;
  Nanos now_ = 0;
  uint64_t order_ = 0;
  bool inEvent_ = false;
  // The running event's entry is still at the top of the heap: it left the
  // queue, but its place is kept until it moves itself on (a periodic
  // event: one sift down from the top instead of a removal and a push) or
  // anything else needs the heap (dropStaleTop).
  bool staleTop_ = false;
  uint64_t runningOrder_ = 0;  // the running event's place in the order of ties

  static bool earlier(Nanos when, uint64_t order, Nanos otherWhen, uint64_t otherOrder) {
    return when < otherWhen || (when == otherWhen && order < otherOrder);
  }
  static bool earlier(Nanos when, uint64_t order, const Entry& b) { return earlier(when, order, b.when, b.order); }
  static bool before(const Entry& a, const Entry& b) { return earlier(a.when, a.order, b); }
  static EventId idOf(uint32_t slot, uint32_t generation) { return (static_cast<uint64_t>(generation) << 32) | slot; }
  Slot* find(EventId id);
  std::function<void()>& fnOf(uint32_t slot) { return fnBlocks_[slot >> kBlockBits][slot & (kBlockSize - 1u)]; }
  void push(uint32_t slot, Nanos when, uint64_t order);
  void removeFromHeap(uint32_t index);
  void place(uint32_t index, Nanos when, uint64_t order, uint32_t slot);
  void settle(uint32_t index, Nanos when, uint64_t order, uint32_t slot);  // up or down, as the entry needs
  void siftUp(uint32_t index, Nanos when, uint64_t order, uint32_t slot);
  void siftDown(uint32_t index, Nanos when, uint64_t order, uint32_t slot);
  void release(uint32_t slot);
  void dropStaleTop() {
    if (!staleTop_) return;
    staleTop_ = false;
    removeFromHeap(0);
  }
  Nanos nextTimeUnderStaleTop() const;
  void runOne();
  void runDueUntil(Nanos t);
};

}  // namespace sim
