// A model's record of what happened to it, kept in bounded form: the last
// `keep` entries and the count of all there were. A board that runs for
// days (a reset storm, the watchdog's refreshes) keeps a fixed amount of
// memory for it; a scenario reads the recent entries and the total.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace sim {

template <typename T>
class RecentLog {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  explicit RecentLog(size_t keep) : keep_(keep == 0 ? 1 : keep) {}

  void push_back(T entry) {
    if (entries_.size() == keep_) entries_.pop_front();
    entries_.push_back(std::move(entry));
    ++total_;
  }
  // Forgets the entries and the count.
  void clear() {
    entries_.clear();
    total_ = 0;
  }

  // The entries kept, oldest first: the last min(total(), capacity()).
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const T& operator[](size_t i) const { return entries_[i]; }
  const T& front() const { return entries_.front(); }
  const T& back() const { return entries_.back(); }
  T& back() { return entries_.back(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Every entry ever recorded since the start (or the last clear()).
  uint64_t total() const { return total_; }
  size_t capacity() const { return keep_; }

 private:
  size_t keep_;
  std::deque<T> entries_;
  uint64_t total_ = 0;
};

}  // namespace sim
