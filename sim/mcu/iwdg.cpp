#include "iwdg.h"

#include "chip.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kKr = 0x00, kPr = 0x04, kRlr = 0x08, kSr = 0x0C, kWinr = 0x10;
constexpr uint32_t kPvu = 1u << 0, kRvu = 1u << 1, kWvu = 1u << 2;
}  // namespace

void Iwdg::reset() {
  if (expiry_ != 0) chip_.scheduler().cancel(expiry_);
  if (update_ != 0) chip_.scheduler().cancel(update_);
  expiry_ = update_ = 0;
  expiryAt_ = 0;
  pr_ = activePr_ = 0;
  rlr_ = activeRlr_ = 0xFFF;
  winr_ = activeWinr_ = 0xFFF;
  sr_ = 0;
  access_ = false;
  running_ = false;
}

// PR codes 0-6 divide by 4 << code; code 7 divides by 256 like code 6.
uint64_t Iwdg::divider(uint32_t prCode) { return 4ull << (prCode < 6u ? prCode : 6u); }

Nanos Iwdg::timeoutNs() const {
  const uint64_t counts = static_cast<uint64_t>(activeRlr_) + 1u;
  return counts * divider(activePr_) * kSecond / lsiHz_;
}

void Iwdg::reload() {
  // Each refresh moves the pending expiry; a new one only after it fired.
  const Nanos when = chip_.now() + timeoutNs();
  expiryAt_ = when;
  if (expiry_ != 0) expiry_ = chip_.scheduler().reschedule(expiry_, when);
  if (expiry_ != 0) return;
  expiry_ = chip_.scheduler().at(when, [this] {
    expiry_ = 0;
    chip_.requestReset(ResetCause::Watchdog);
  });
}

void Iwdg::scheduleUpdate() {
  // Written values cross into the LSI clock domain after about five LSI
  // periods. That domain is clocked only while the watchdog runs: a value
  // written before the start keeps its update flag set until then.
  if (update_ != 0 || !running_ || sr_ == 0u) return;
  update_ = chip_.scheduler().after(5ull * kSecond / lsiHz_, [this] { takeUpdates(); });
}

void Iwdg::takeUpdates() {
  update_ = 0;
  const uint64_t oldDivider = divider(activePr_);
  if ((sr_ & kPvu) != 0u) activePr_ = pr_;
  if ((sr_ & kRvu) != 0u) activeRlr_ = rlr_;
  if ((sr_ & kWvu) != 0u) activeWinr_ = winr_;
  const bool windowTaken = (sr_ & kWvu) != 0u;
  sr_ = 0;
  // A new prescaler changes the pace of the count in progress; a new reload
  // value only applies from the next reload.
  const uint64_t newDivider = divider(activePr_);
  if (expiry_ != 0 && newDivider != oldDivider) {
    const Nanos left = expiryAt_ > chip_.now() ? expiryAt_ - chip_.now() : 0;
    expiryAt_ = chip_.now() + static_cast<Nanos>(static_cast<uint64_t>(left) * newDivider / oldDivider);
    expiry_ = chip_.scheduler().reschedule(expiry_, expiryAt_);
  }
  if (windowTaken) reload();  // taking a window value reloads the counter
}

// SR: the update flags clear at the LSI domain's update event; PR, RLR and
// WINR read back the LSI domain's values, which change at the same event.
bool Iwdg::changesOnlyAtEvents(uint32_t offset) const {
  return offset == kSr || offset == kPr || offset == kRlr || offset == kWinr;
}

uint32_t Iwdg::read(uint32_t offset) {
  switch (offset) {
    case kPr: return activePr_;
    case kRlr: return activeRlr_;
    case kSr: return sr_;
    case kWinr: return activeWinr_;
    default: return 0u;
  }
}

void Iwdg::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kKr:
      switch (value & 0xFFFFu) {
        case 0xCCCCu:
          // Starts the LSI and the count from the reset setting; values
          // written before are taken through the LSI domain afterwards.
          access_ = false;
          chip_.rcc().forceLsiOn();
          running_ = true;
          reload();
          scheduleUpdate();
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
    // Each register takes a new value only while unlocked and while no
    // update of it is on its way to the LSI domain.
    case kPr:
      if (!access_ || (sr_ & kPvu) != 0u) return;
      pr_ = value & 7u;
      sr_ |= kPvu;
      scheduleUpdate();
      return;
    case kRlr:
      if (!access_ || (sr_ & kRvu) != 0u) return;
      rlr_ = value & 0xFFFu;
      sr_ |= kRvu;
      scheduleUpdate();
      return;
    case kWinr:
      if (!access_ || (sr_ & kWvu) != 0u) return;
      winr_ = value & 0xFFFu;
      sr_ |= kWvu;
      scheduleUpdate();
      return;
    default: return;
  }
}

}  // namespace sim
