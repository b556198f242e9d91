// External interrupt controller (edge detection, pending register, the
// three EXTI vectors) and the system configuration controller (EXTI port
// selection, memory mapping).
#pragma once
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Chip;

class Exti : public Peripheral {
 public:
  explicit Exti(Chip& chip) : chip_(chip) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  // A pin of port `portIndex` (A=0 ... F=5) changed its level.
  void pinChanged(int portIndex, int pin, bool level);
  uint32_t pending() const { return pr_; }
  // True when an edge of the pin sets a pending bit (its line waits for an
  // edge and selects the pin's port).
  bool watches(int portIndex, int pin) const;

 private:
  Chip& chip_;
  uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, pr_ = 0;
  void updateLines();
};

class Syscfg : public Peripheral {
 public:
  explicit Syscfg(Chip& chip) : chip_(chip) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  int exticrPort(int line) const { return static_cast<int>((exticr_[line >> 2] >> ((line & 3) * 4)) & 0xFu); }
  uint32_t memMode() const { return cfgr1_ & 3u; }

 private:
  Chip& chip_;
  uint32_t cfgr1_ = 0, exticr_[4] = {}, cfgr2_ = 0;
};

}  // namespace sim
