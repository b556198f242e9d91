// Reset and clock control.
// HSI 8 MHz, PLL from HSI/2 (or HSE/PREDIV; no crystal is fitted, so HSE
// never becomes ready), system clock switch with its status field, bus
// prescalers, kernel clock selection of USART1 and I2C1, peripheral clock
// enables and resets, the LSI and the reset-cause flags in CSR.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Chip;
enum class ResetCause;

class Rcc : public Peripheral {
 public:
  explicit Rcc(Chip& chip);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  bool changesOnlyAtEvents(uint32_t offset) const override;
  void setResetFlags(ResetCause cause);  // after a reset, before the firmware starts

  uint32_t sysclkHz() const;
  // Kept from the last clock change (every access charges its cycles at it).
  uint32_t hclkHz() const { return hclk_; }
  uint32_t pclkHz() const;
  // The APB timers' clock: PCLK when the APB prescaler is 1, else twice PCLK.
  uint32_t timerClockHz() const;
  uint32_t usart1ClockHz() const;
  uint32_t i2c1ClockHz() const;
  bool lsiOn() const { return (csr_ & 1u) != 0; }
  void forceLsiOn();  // the independent watchdog starts the LSI itself

  bool ahbEnabled(uint32_t bit) const { return (ahbenr_ & bit) != 0; }
  bool apb1Enabled(uint32_t bit) const { return (apb1enr_ & bit) != 0; }
  bool apb2Enabled(uint32_t bit) const { return (apb2enr_ & bit) != 0; }
  // Called when the firmware pulses a peripheral reset bit (register offset, bit).
  void onPeripheralReset(uint32_t offset, uint32_t bit, std::function<void()> fn);

 private:
  Chip& chip_;
  uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0;
  uint32_t bdcr_ = 0, csr_ = 0, ahbrstr_ = 0, cfgr2_ = 0, cfgr3_ = 0, cr2_ = 0;
  uint32_t sws_ = 0;  // switch status (0 HSI, 2 PLL)
  bool pllLockFails_ = false;
  Scheduler::EventId pllLock_ = 0;
  struct ResetHook {
    uint32_t offset;
    uint32_t bit;
    std::function<void()> fn;
  };
  std::vector<ResetHook> resetHooks_;
  uint32_t lastHclk_ = 0;
  uint32_t lastPclk_ = 0;
  uint32_t hclk_ = 0;

  uint32_t pllHz() const;
  uint32_t computeHclk() const;
  void clockMaybeChanged();
  void pulseResets(uint32_t offset, uint32_t oldValue, uint32_t newValue);
};

}  // namespace sim
