/*
 * Latches selected pin edges as pending bits and drives three interrupt lines of the core from
 * them; a second peripheral holds the port selection for each line. An edge must match the trigger
 * selection and then the port selection before it is latched, after which updateLines() recomputes
 * the levels. Changes to either selection are announced through pinWatchChanged(), because the
 * answer of watches() depends on both.
 */
#include "exti.h"

#include "chip.h"
#include "core_peripherals.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;
constexpr int kIrqExti01 = 5, kIrqExti23 = 6, kIrqExti415 = 7;
}  // namespace

void Exti::reset() {
  imr_ = 0x0F940000u;  // internal lines unmasked after reset
  emr_ = rtsr_ = ftsr_ = pr_ = 0;
}

void Exti::updateLines() {
  // A masked request stays latched in pr_, so unmasking it later raises the line.
  const uint32_t req = pr_ & imr_;
  chip_.core().setIrqLine(kIrqExti01, (req & 0x0003u) != 0u);
  chip_.core().setIrqLine(kIrqExti23, (req & 0x000Cu) != 0u);
  chip_.core().setIrqLine(kIrqExti415, (req & 0xFFF0u) != 0u);
}

void Exti::pinChanged(int portIndex, int pin, bool level) {
  const uint32_t bit = 1u << pin;
  if (((level ? rtsr_ : ftsr_) & bit) == 0u) return;  // not the edge the line waits for
  if (chip_.syscfg().exticrPort(pin) == portIndex) {
    pr_ |= bit;
    updateLines();
  }
}

bool Exti::watches(int portIndex, int pin) const {
  return (((rtsr_ | ftsr_) >> pin) & 1u) != 0u && chip_.syscfg().exticrPort(pin) == portIndex;
}

uint32_t Exti::read(uint32_t offset) {
  switch (offset) {
    case kImr: return imr_;
    case kEmr: return emr_;
    case kRtsr: return rtsr_;
    case kFtsr: return ftsr_;
    case kPr: return pr_;
    default: return 0u;
  }
}

void Exti::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kImr: imr_ = value; break;
    case kEmr: emr_ = value; break;
    // A line whose edge selection changes loses its pending request.
    case kRtsr: {
      const uint32_t v = value & 0x7FFFFFu;
      pr_ &= ~(v ^ rtsr_);
      rtsr_ = v;
      chip_.pinWatchChanged();
      break;
    }
    case kFtsr: {
      const uint32_t v = value & 0x7FFFFFu;
      pr_ &= ~(v ^ ftsr_);
      ftsr_ = v;
      chip_.pinWatchChanged();
      break;
    }
    case kSwier: pr_ |= value & imr_; break;
    case kPr: pr_ &= ~value; break;  // write 1 to clear
    default: return;
  }
  // Clearing a pending bit lowers the level here; otherwise the core would pend the interrupt
  // again when its handler returns.
  updateLines();
}

void Syscfg::reset() {
  cfgr1_ = 0;
  for (auto& e : exticr_) e = 0;
  cfgr2_ = 0;
}

uint32_t Syscfg::read(uint32_t offset) {
  if (offset == 0x00) return cfgr1_;
  if (offset >= 0x08 && offset <= 0x14) return exticr_[(offset - 0x08) / 4];
  if (offset == 0x18) return cfgr2_;
  return 0u;
}

void Syscfg::write(uint32_t offset, uint32_t value) {
  if (!chip_.rcc().apb2Enabled(1u << 0)) {
    chip_.reportViolation("SYSCFG written without its clock");
    return;
  }
  if (offset == 0x00) cfgr1_ = value;
  else if (offset >= 0x08 && offset <= 0x14) {
    exticr_[(offset - 0x08) / 4] = value & 0xFFFFu;
    chip_.pinWatchChanged();
  } else if (offset == 0x18) cfgr2_ = value;
}

}  // namespace sim
