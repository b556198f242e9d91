// The board's event queue: time order with ties in the order added, cancel
// and reschedule by id (stale ids do nothing, also after their slot is
// reused), events that move themselves, and an event that throws (a chip
// reset unwinds through the queue) leaving the queue whole.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mcu/scheduler.h"

namespace {

using sim::Nanos;
using sim::Scheduler;

TEST(Scheduler, RunsInTimeOrderWithTiesInTheOrderAdded) {
  Scheduler s;
  std::string ran;
  s.at(20, [&] { ran += 'c'; });
  s.at(10, [&] { ran += 'a'; });
  s.at(20, [&] { ran += 'd'; });
  s.at(10, [&] {
    ran += 'b';
    s.at(10, [&] { ran += 'x'; });  // due now: after the others due now
    s.after(0, [&] { ran += 'y'; });
  });
  EXPECT_EQ(s.nextTime(), 10u);
  EXPECT_TRUE(s.runNext());
  EXPECT_EQ(ran, "abxy");
  EXPECT_EQ(s.now(), 10u);
  s.runUntil(100);
  EXPECT_EQ(ran, "abxycd");
  EXPECT_EQ(s.now(), 100u);
  EXPECT_EQ(s.nextTime(), sim::kNever);
  EXPECT_FALSE(s.runNext());
  // Not before now.
  s.at(5, [&] { ran += 'z'; });
  EXPECT_EQ(s.nextTime(), 100u);
}

TEST(Scheduler, StaleIdsDoNothing) {
  Scheduler s;
  int a = 0, b = 0;
  const Scheduler::EventId first = s.at(10, [&] { ++a; });
  s.runUntil(10);
  EXPECT_EQ(a, 1);
  // The slot the first event had is used again: its old id names nothing.
  const Scheduler::EventId second = s.at(20, [&] { ++b; });
  EXPECT_NE(first, second);
  s.cancel(first);
  EXPECT_EQ(s.reschedule(first, 30), 0u);
  const Scheduler::EventId moved = s.reschedule(second, 25);
  EXPECT_NE(moved, 0u);
  s.cancel(second);  // the id from before the move
  s.runUntil(24);
  EXPECT_EQ(b, 0);
  s.runUntil(25);
  EXPECT_EQ(b, 1);
  s.cancel(moved);  // ran: nothing
  s.cancel(0);
  EXPECT_EQ(s.nextTime(), sim::kNever);
}

TEST(Scheduler, PeriodicEventMovesItselfAndCanBeCancelledWhileQueued) {
  Scheduler s;
  std::vector<Nanos> wraps;
  Scheduler::EventId tick = 0;
  tick = s.at(1000, [&] {
    wraps.push_back(s.now());
    tick = s.reschedule(tick, s.now() + 1000);
  });
  s.runUntil(3500);
  EXPECT_EQ(wraps, (std::vector<Nanos>{1000, 2000, 3000}));
  ASSERT_NE(tick, 0u);
  EXPECT_EQ(s.nextTime(), 4000u);
  s.cancel(tick);
  s.runUntil(10000);
  EXPECT_EQ(wraps.size(), 3u);
  // One that moves itself and then cancels the move.
  Scheduler::EventId once = 0;
  int runs = 0;
  once = s.after(10, [&] {
    ++runs;
    s.cancel(s.reschedule(once, s.now() + 10));
  });
  s.runUntil(20000);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(s.nextTime(), sim::kNever);
}

// A running event has left the queue, also while its entry waits at the
// top for it to move itself on: the queue it sees, the events it adds or
// cancels and its own new place are those of a queue without it.
TEST(Scheduler, ARunningEventSeesTheQueueWithoutItself) {
  Scheduler s;
  std::string ran;
  std::vector<Nanos> seenNext;
  Scheduler::EventId p = 0, a = 0;
  int runs = 0;
  p = s.at(10, [&] {
    ran += 'p';
    seenNext.push_back(s.nextTime());
    switch (++runs) {
      case 1: p = s.reschedule(p, 20); break;  // after b, added before it moved
      case 2:
        s.at(20, [&] { ran += 'c'; });  // due now: after it
        s.cancel(a);
        p = s.reschedule(p, 25);
        break;
      case 3:
        s.cancel(p);  // itself, running: nothing
        break;
      default: break;
    }
  });
  a = s.at(30, [&] { ran += 'a'; });
  s.at(15, [&] { ran += 'x'; });
  s.at(20, [&] { ran += 'b'; });
  s.runUntil(100);
  EXPECT_EQ(ran, "pxbpcp");
  EXPECT_EQ(seenNext, (std::vector<Nanos>{15, 30, sim::kNever}));
  EXPECT_EQ(s.nextTime(), sim::kNever);
  EXPECT_EQ(s.reschedule(p, 200), 0u) << "ran without moving on: gone";
  // One that moves itself and then throws stays queued where it moved.
  Scheduler::EventId q = 0;
  q = s.at(110, [&] {
    q = s.reschedule(q, 120);
    throw std::runtime_error("reset");
  });
  EXPECT_THROW(s.runUntil(115), std::runtime_error);
  EXPECT_EQ(s.nextTime(), 120u);
}

TEST(Scheduler, AnEventThatThrowsLeavesTheQueueWhole) {
  Scheduler s;
  std::string ran;
  s.at(10, [&] { ran += 'a'; });
  s.at(10, [] { throw std::runtime_error("reset"); });
  s.at(10, [&] { ran += 'c'; });
  s.at(20, [&] { ran += 'd'; });
  EXPECT_THROW(s.runUntil(30), std::runtime_error);
  EXPECT_EQ(ran, "a");
  EXPECT_EQ(s.now(), 10u);
  s.runUntil(30);
  EXPECT_EQ(ran, "acd");
  s.at(40, [&] { ran += 'e'; });
  s.clear();
  s.runUntil(50);
  EXPECT_EQ(ran, "acd");
}

// One event standing for several due times (the timer's edges of a period)
// runs each where a separate event for it would have run, also among other
// events due at the same time, when it takes each due time's place in the
// order of ties as the separate event would have been added.
TEST(Scheduler, OneEventForSeveralDueTimesKeepsTheirPlacesAmongTies) {
  const auto run = [](bool oneEvent) {
    Scheduler s;
    std::string ran;
    s.at(10, [&] { ran += 'a'; });
    struct Due {
      Nanos when;
      uint64_t order;
      char name;
    };
    std::vector<Due> dues;
    Scheduler::EventId walker = 0;
    std::function<void()> step = [&] {
      ran += dues.front().name;
      dues.erase(dues.begin());
      if (!dues.empty()) walker = s.reschedule(walker, dues.front().when, dues.front().order);
    };
    if (oneEvent) {
      dues.push_back({10, s.takeOrder(), 'p'});
      dues.push_back({20, s.takeOrder(), 'q'});
      dues.push_back({20, s.takeOrder(), 'r'});
      walker = s.at(dues.front().when, dues.front().order, step);
    } else {
      s.at(10, [&] { ran += 'p'; });
      s.at(20, [&] { ran += 'q'; });
      s.at(20, [&] { ran += 'r'; });
    }
    // Added after the due times were taken, at the same times.
    s.at(10, [&] {
      ran += 'b';
      s.at(20, [&] { ran += 'x'; });
    });
    s.at(20, [&] { ran += 'c'; });
    s.runUntil(30);
    return ran;
  };
  EXPECT_EQ(run(false), "apbqrcx");
  EXPECT_EQ(run(true), run(false));
}

// Random schedules, cancels and moves against a plain ordered map: the same
// events run in the same order at the same times.
TEST(Scheduler, MatchesAnOrderedMapOnRandomWork) {
  Scheduler s;
  std::map<std::pair<Nanos, uint64_t>, int> model;  // (time, order added) -> event
  std::map<int, std::pair<Nanos, uint64_t>> modelKey;
  std::map<int, Scheduler::EventId> ids;
  std::vector<std::pair<Nanos, int>> ran, expected;
  std::mt19937 rng(13);
  uint64_t order = 0;
  int nextEvent = 0;
  for (int round = 0; round < 4000; ++round) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      const int e = nextEvent++;
      const Nanos when = s.now() + rng() % 50;
      ids[e] = s.at(when, [&ran, &s, e] { ran.emplace_back(s.now(), e); });
      modelKey[e] = {when, order};
      model[{when, order++}] = e;
    } else if (op < 7 && !ids.empty()) {
      auto it = ids.begin();
      std::advance(it, rng() % ids.size());
      s.cancel(it->second);
      if (modelKey.count(it->first) != 0) {
        model.erase(modelKey[it->first]);
        modelKey.erase(it->first);
      }
      ids.erase(it);
    } else if (op < 9 && !ids.empty()) {
      auto it = ids.begin();
      std::advance(it, rng() % ids.size());
      const Nanos when = s.now() + rng() % 50;
      it->second = s.reschedule(it->second, when);
      const bool queued = modelKey.count(it->first) != 0;
      EXPECT_EQ(it->second != 0, queued);
      if (queued) {
        model.erase(modelKey[it->first]);
        modelKey[it->first] = {when, order};
        model[{when, order++}] = it->first;
      }
    } else {
      const Nanos t = s.now() + rng() % 30;
      while (!model.empty() && model.begin()->first.first <= t) {
        expected.emplace_back(model.begin()->first.first, model.begin()->second);
        modelKey.erase(model.begin()->second);
        model.erase(model.begin());
      }
      s.runUntil(t);
      ASSERT_EQ(ran, expected) << "round " << round;
      EXPECT_EQ(s.nextTime(), model.empty() ? sim::kNever : model.begin()->first.first);
    }
  }
  EXPECT_GT(ran.size(), 500u);
}

}  // namespace
