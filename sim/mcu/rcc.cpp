#include "rcc.h"

#include <string>

#include "chip.h"
#include "flash_interface.h"

namespace sim {

namespace {
constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C, kApb1Rstr = 0x10, kAhbEnr = 0x14,
                   kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20, kCsr = 0x24, kAhbRstr = 0x28, kCfgr2 = 0x2C,
                   kCfgr3 = 0x30, kCr2 = 0x34;
constexpr uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHseOn = 1u << 16, kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr uint32_t kHsiHz = 8000000u;
constexpr Nanos kPllLockTime = 100 * kMicro;
constexpr uint32_t kResetFlagsMask = 0xFE000000u;
constexpr uint32_t kCrResetValue = 0x00004283u;  // HSION, HSIRDY, trim 16, factory calibration 0x42
}  // namespace

Rcc::Rcc(Chip& chip) : chip_(chip) { reset(); }

void Rcc::reset() {
  if (pllLock_ != 0) chip_.scheduler().cancel(pllLock_);
  pllLock_ = 0;
  cr_ = kCrResetValue;
  cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = apb2enr_ = apb1enr_ = ahbrstr_ = cfgr2_ = cfgr3_ = 0;
  ahbenr_ = 0x14u;  // SRAM and flash interface clocks
  bdcr_ = 0;
  cr2_ = 0x80u;
  csr_ &= kResetFlagsMask;  // the flags survive a reset; the LSI does not
  sws_ = 0;
  pllLockFails_ = false;
  hclk_ = computeHclk();
  lastHclk_ = hclk_;
  lastPclk_ = pclkHz();
}

void Rcc::setResetFlags(ResetCause cause) {
  // Every reset pulses the reset pin, so PINRSTF comes with the others.
  uint32_t flags = 1u << 26;
  switch (cause) {
    case ResetCause::PowerOn: flags |= 1u << 27; break;
    case ResetCause::Watchdog: flags |= 1u << 29; break;
    case ResetCause::Software: flags |= 1u << 28; break;
  }
  if (cause == ResetCause::PowerOn) csr_ = 0;  // power loss clears whatever was there
  csr_ |= flags;
}

void Rcc::forceLsiOn() { csr_ |= 0x3u; }

uint32_t Rcc::pllHz() const {
  uint32_t mul = ((cfgr_ >> 18) & 0xFu) + 2u;
  if (mul > 16u) mul = 16u;
  if ((cfgr_ & (1u << 16)) != 0u) return 0u;  // HSE source: no crystal fitted
  return (kHsiHz / 2u) * mul;
}

uint32_t Rcc::sysclkHz() const { return sws_ == 2u ? pllHz() : kHsiHz; }

uint32_t Rcc::computeHclk() const {
  static const uint8_t shift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
  return sysclkHz() >> shift[(cfgr_ >> 4) & 0xFu];
}

uint32_t Rcc::pclkHz() const {
  static const uint8_t shift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  return hclkHz() >> shift[(cfgr_ >> 8) & 7u];
}

uint32_t Rcc::timerClockHz() const {
  const bool divided = ((cfgr_ >> 8) & 4u) != 0u;  // PPRE 100-111: HCLK / 2 ... / 16
  return divided ? 2u * pclkHz() : pclkHz();
}

uint32_t Rcc::usart1ClockHz() const {
  switch (cfgr3_ & 3u) {
    case 0: return pclkHz();
    case 1: return sysclkHz();
    case 2: return 32768u;
    default: return kHsiHz;
  }
}

uint32_t Rcc::i2c1ClockHz() const { return (cfgr3_ & (1u << 4)) != 0 ? sysclkHz() : kHsiHz; }

void Rcc::onPeripheralReset(uint32_t offset, uint32_t bit, std::function<void()> fn) {
  resetHooks_.push_back({offset, bit, std::move(fn)});
}

void Rcc::pulseResets(uint32_t offset, uint32_t oldValue, uint32_t newValue) {
  const uint32_t rising = newValue & ~oldValue;
  for (auto& hook : resetHooks_) {
    if (hook.offset == offset && (rising & hook.bit) != 0u) hook.fn();
  }
}

void Rcc::clockMaybeChanged() {
  hclk_ = computeHclk();  // SYSCLK and HCLK follow CFGR and the switch status only
  const uint32_t hclk = hclk_;
  chip_.flash().checkWaitStates(sysclkHz());
  if (sysclkHz() > 48000000u) chip_.reportViolation("system clock above 48 MHz");
  // The APB prescaler alone changes the clocks of the APB peripherals.
  const uint32_t pclk = pclkHz();
  if (hclk != lastHclk_ || pclk != lastPclk_) {
    lastHclk_ = hclk;
    lastPclk_ = pclk;
    chip_.notifyClockChange();
  }
}

// The ready flags of CR (PLLRDY at the lock event), the switch status in
// CFGR and LSIRDY in CSR move only at events or by writes.
bool Rcc::changesOnlyAtEvents(uint32_t offset) const { return offset == kCr || offset == kCfgr || offset == kCsr; }

uint32_t Rcc::read(uint32_t offset) {
  switch (offset) {
    case kCr: return cr_;
    case kCfgr: return (cfgr_ & ~0xCu) | (sws_ << 2);
    case kCir: return cir_;
    case kApb2Rstr: return apb2rstr_;
    case kApb1Rstr: return apb1rstr_;
    case kAhbEnr: return ahbenr_;
    case kApb2Enr: return apb2enr_;
    case kApb1Enr: return apb1enr_;
    case kBdcr: return bdcr_;
    case kCsr: return csr_;
    case kAhbRstr: return ahbrstr_;
    case kCfgr2: return cfgr2_;
    case kCfgr3: return cfgr3_;
    case kCr2: return cr2_;
    default: return 0u;
  }
}

void Rcc::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kCr: {
      uint32_t v = (value & 0x010F00F9u) | (cr_ & 0x0000FF00u);  // writable bits; calibration is read-only
      // The clock in use cannot be switched off.
      if (sws_ == 0u) v |= kHsiOn;
      if (sws_ == 2u) v |= kPllOn;
      if ((v & kHsiOn) != 0u) v |= kHsiRdy;
      const bool pllWasOn = (cr_ & kPllOn) != 0u;
      const bool pllOn = (v & kPllOn) != 0u;
      v |= cr_ & kPllRdy;
      if (!pllOn) {
        v &= ~kPllRdy;
        if (pllLock_ != 0) chip_.scheduler().cancel(pllLock_);
        pllLock_ = 0;
      } else if (!pllWasOn) {
        pllLockFails_ = chip_.faults().consume(step::kOscillator) || pllHz() == 0u;
        if (!pllLockFails_) {
          pllLock_ = chip_.scheduler().after(kPllLockTime, [this] {
            pllLock_ = 0;
            cr_ |= kPllRdy;
          });
        }
      }
      (void)kHseOn;  // HSE never becomes ready: no crystal on this board
      cr_ = v;
      return;
    }
    case kCfgr: {
      const uint32_t old = cfgr_;
      uint32_t v = value & 0xF73F47F3u;
      // PLL source and multiplier are frozen while the PLL runs.
      if ((cr_ & kPllOn) != 0u) v = (v & ~0x003F0000u) | (old & 0x003F0000u);
      cfgr_ = v;
      const uint32_t sw = v & 3u;
      if (sw == 0u) {
        sws_ = 0u;
      } else if (sw == 2u && (cr_ & kPllRdy) != 0u && sws_ != 2u) {
        if (chip_.faults().consume(step::kBusClocks)) {
          cfgr_ = (cfgr_ & ~3u) | sws_;  // injected: the request is refused, the selection stays
        } else {
          sws_ = 2u;
        }
      }
      clockMaybeChanged();
      return;
    }
    case kCir: cir_ = value & 0x00001F00u; return;
    case kApb2Rstr:
      pulseResets(offset, apb2rstr_, value);
      apb2rstr_ = value;
      return;
    case kApb1Rstr:
      pulseResets(offset, apb1rstr_, value);
      apb1rstr_ = value;
      return;
    case kAhbRstr:
      pulseResets(offset, ahbrstr_, value);
      ahbrstr_ = value;
      return;
    case kAhbEnr: ahbenr_ = value; return;
    case kApb2Enr: apb2enr_ = value; return;
    case kApb1Enr: apb1enr_ = value; return;
    case kBdcr: bdcr_ = value; return;
    case kCsr:
      if ((value & (1u << 24)) != 0u) csr_ &= ~kResetFlagsMask;  // RMVF clears every reset flag
      csr_ = (csr_ & ~1u) | (value & 1u);
      if ((csr_ & 1u) != 0u) csr_ |= 2u;
      else csr_ &= ~2u;
      return;
    case kCfgr2: cfgr2_ = value & 0xFu; return;
    case kCfgr3: {
      const uint32_t v = value & 0x13u;
      // Injected fault: a new kernel clock selection does not take.
      if (v != 0u && v != cfgr3_ && chip_.faults().consume(step::kPeripheralClocks)) return;
      cfgr3_ = v;
      chip_.notifyClockChange();
      return;
    }
    case kCr2: cr2_ = value; return;
    default: return;
  }
}

}  // namespace sim
