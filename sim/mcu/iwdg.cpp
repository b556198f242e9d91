#include "iwdg.h"

#include "chip.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kKr = 0x00, kPr = 0x04, kRlr = 0x08, kSr = 0x0C, kWinr = 0x10;
}  // namespace

void Iwdg::reset() {
  if (expiry_ != 0) chip_.scheduler().cancel(expiry_);
  if (update_ != 0) chip_.scheduler().cancel(update_);
  expiry_ = update_ = 0;
  pr_ = activePr_ = 0;
  rlr_ = activeRlr_ = 0xFFF;
  winr_ = 0xFFF;
  sr_ = 0;
  access_ = false;
  running_ = false;
}

Nanos Iwdg::timeoutNs() const {
  const uint64_t divider = 4ull << activePr_;
  const uint64_t counts = static_cast<uint64_t>(activeRlr_) + 1u;
  return counts * divider * kSecond / lsiHz_;
}

void Iwdg::reload() {
  // Each refresh moves the pending expiry; a new one only after it fired.
  const Nanos when = chip_.now() + timeoutNs();
  if (expiry_ != 0) expiry_ = chip_.scheduler().reschedule(expiry_, when);
  if (expiry_ != 0) return;
  expiry_ = chip_.scheduler().at(when, [this] {
    expiry_ = 0;
    chip_.requestReset(ResetCause::Watchdog);
  });
}

void Iwdg::scheduleUpdate() {
  // Values cross into the LSI domain after about five LSI periods.
  if (update_ != 0 || !chip_.rcc().lsiOn()) return;
  update_ = chip_.scheduler().after(5ull * kSecond / lsiHz_, [this] {
    update_ = 0;
    activePr_ = pr_;
    activeRlr_ = rlr_;
    sr_ = 0;
  });
}

// SR: the update flags clear at the LSI domain's update event.
bool Iwdg::changesOnlyAtEvents(uint32_t offset) const { return offset == kSr; }

uint32_t Iwdg::read(uint32_t offset) {
  switch (offset) {
    case kPr: return pr_;
    case kRlr: return rlr_;
    case kSr: return sr_;
    case kWinr: return winr_;
    default: return 0u;
  }
}

void Iwdg::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kKr:
      switch (value & 0xFFFFu) {
        case 0xCCCCu:
          chip_.rcc().forceLsiOn();
          if (!running_) {
            running_ = true;
            activePr_ = pr_;
            activeRlr_ = rlr_;
          }
          scheduleUpdate();
          reload();
          break;
        case 0xAAAAu:
          access_ = false;
          if (running_) {
            refreshes_.push_back(chip_.now());
            reload();
          }
          break;
        case 0x5555u: access_ = true; break;
        default: access_ = false; break;
      }
      return;
    case kPr:
      if (!access_) return;
      pr_ = value & 7u;
      sr_ |= 1u;
      scheduleUpdate();
      return;
    case kRlr:
      if (!access_) return;
      rlr_ = value & 0xFFFu;
      sr_ |= 2u;
      scheduleUpdate();
      return;
    case kWinr:
      if (!access_) return;
      winr_ = value & 0xFFFu;
      sr_ |= 4u;
      scheduleUpdate();
      return;
    default: return;
  }
}

}  // namespace sim
