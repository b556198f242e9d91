// Checks a model makes of what others do to it (a master breaking the bus
// protocol, a part used against its data sheet): each failure is kept as a
// line "name: what at T us" for the scenario to read.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "mcu/scheduler.h"

namespace sim {

class ViolationLog {
 public:
  ViolationLog(const Scheduler& scheduler, std::string name) : sched_(scheduler), name_(std::move(name)) {}

  void record(const std::string& what) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, " at %.3f us", static_cast<double>(sched_.now()) / 1000.0);
    lines_.push_back(name_ + ": " + what + stamp);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }
  const std::string& name() const { return name_; }

 private:
  const Scheduler& sched_;
  std::string name_;
  std::vector<std::string> lines_;
};

}  // namespace sim
