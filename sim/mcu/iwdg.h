// Independent watchdog: key register, prescaler and reload with their
// update flags, clocked by the LSI (nominally 40 kHz). Once started it
// cannot be stopped; running out resets the chip. PR, RLR and WINR take
// writes after the key 0x5555 until any other key; a written value reaches
// the LSI domain, which reads back and counts with it, about five LSI
// periods later and only while the watchdog runs (the update flag in SR is
// set meanwhile).
#pragma once
#include <cstdint>
#include <vector>

#include "peripheral.h"
#include "recent_log.h"
#include "scheduler.h"

namespace sim {

class Chip;

class Iwdg : public Peripheral {
 public:
  explicit Iwdg(Chip& chip) : chip_(chip) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  bool changesOnlyAtEvents(uint32_t offset) const override;

  bool running() const { return running_; }
  void setLsiHz(uint32_t hz) { lsiHz_ = hz; }
  uint32_t lsiHz() const { return lsiHz_; }
  Nanos timeoutNs() const;
  // The times of the last kRefreshesKept refreshes; refreshTimes().total()
  // counts all (one a second for as long as the firmware runs).
  static constexpr size_t kRefreshesKept = 1024;
  const RecentLog<Nanos>& refreshTimes() const { return refreshes_; }
  void clearRefreshLog() { refreshes_.clear(); }

 private:
  Chip& chip_;
  uint32_t pr_ = 0, rlr_ = 0xFFF, winr_ = 0xFFF, sr_ = 0;
  uint32_t activePr_ = 0, activeRlr_ = 0xFFF, activeWinr_ = 0xFFF;
  bool access_ = false;
  bool running_ = false;
  uint32_t lsiHz_ = 40000;
  Scheduler::EventId expiry_ = 0;
  Nanos expiryAt_ = 0;
  Scheduler::EventId update_ = 0;
  RecentLog<Nanos> refreshes_{kRefreshesKept};

  static uint64_t divider(uint32_t prCode);
  void reload();
  void scheduleUpdate();
  void takeUpdates();
};

}  // namespace sim
