#include "i2c.h"

#include "chip.h"
#include "core_peripherals.h"
#include "i2c_registers.h"
#include "rcc.h"

namespace sim {

using namespace i2creg;

I2c::I2c(Chip& chip, std::string name, int irq, uint32_t apb1ClockBit, std::function<uint32_t()> kernelClockHz)
    : chip_(chip),
      name_(std::move(name)),
      irq_(irq),
      clockBit_(apb1ClockBit),
      kernelHz_(std::move(kernelClockHz)),
      bus_(name_) {
  chip_.rcc().onPeripheralReset(kApb1Rstr, clockBit_, [this] { reset(); });
}

bool I2c::clocked() const { return chip_.rcc().apb1Enabled(clockBit_); }

bool I2c::ownAddressMatches(uint8_t address7) const {
  if (!clocked() || !enabled() || masterActive_ || !onBus()) return false;
  if ((oar1_ & kOa1en) != 0u && (oar1_ & kOa1mode) == 0u && ((oar1_ >> 1) & 0x7Fu) == address7) return true;
  if ((oar2_ & kOa1en) != 0u) {
    const uint32_t mask = (oar2_ >> 8) & 7u;  // OA2MSK: low bits not compared
    const uint32_t cmpMask = mask == 0u ? 0x7Fu : (0x7Fu << mask) & 0x7Fu;
    if ((((oar2_ >> 1) & 0x7Fu) & cmpMask) == (address7 & cmpMask)) return true;
  }
  return false;
}

uint32_t I2c::isr() const {
  uint32_t v = 0;
  if (txe_) v |= 1u << 0;
  if (txis_) v |= 1u << 1;
  if (rxne_) v |= 1u << 2;
  if (addr_) v |= 1u << 3;
  if (nackf_) v |= 1u << 4;
  if (stopf_) v |= 1u << 5;
  if (tc_) v |= 1u << 6;
  if (tcr_) v |= 1u << 7;
  if (berr_) v |= 1u << 8;
  if (arlo_) v |= 1u << 9;
  if (ovr_) v |= 1u << 10;
  if (busy_) v |= 1u << 15;
  if (dir_) v |= 1u << 16;
  v |= static_cast<uint32_t>(addcode_ & 0x7Fu) << 17;
  return v;
}

void I2c::updateIrq() {
  if (irq_ < 0) return;
  const bool level = (txis_ && (cr1_ & kTxie)) || (rxne_ && (cr1_ & kRxie)) || (addr_ && (cr1_ & kAddrie)) ||
                     (nackf_ && (cr1_ & kNackie)) || (stopf_ && (cr1_ & kStopie)) ||
                     ((tc_ || tcr_) && (cr1_ & kTcie)) || ((berr_ || arlo_ || ovr_) && (cr1_ & kErrie));
  chip_.core().setIrqLine(irq_, level && enabled());
}

Nanos I2c::masterBitTime() const {
  const uint32_t hz = kernelHz_();
  if (hz == 0u) return kNever;
  const uint64_t presc = (timingr_ >> 28) & 0xFu;
  const uint64_t scll = timingr_ & 0xFFu;
  const uint64_t sclh = (timingr_ >> 8) & 0xFFu;
  const uint64_t clocks = (scll + 1u + sclh + 1u) * (presc + 1u) + 6u;  // plus two synchronisations of 3 clocks
  const Nanos filter = (cr1_ & kAnfoff) != 0u ? 0u : 2u * 50u;          // analog filter delay, both edges
  return clocks * kSecond / hz + filter;
}

// ------------------------------------------------------------------ registers

// ISR: the flags move only with the bus's events and the firmware's
// accesses (unclocked, each read is a violation of its own).
bool I2c::changesOnlyAtEvents(uint32_t offset) const { return offset == kIsr && clocked(); }

uint32_t I2c::read(uint32_t offset) {
  if (!clocked()) {
    chip_.reportViolation(name_ + " read without its clock");
    return 0u;
  }
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kOar1: return oar1_;
    case kOar2: return oar2_;
    case kTimingr: return timingr_;
    case kTimeoutr: return timeoutr_;
    case kIsr: return isr();
    case kPecr: return 0u;
    case kRxdr: {
      const uint32_t value = rxdr_;
      if (rxne_) {
        rxne_ = false;
        if (waitMid_) {  // the byte held in the shift register moves on; the clock is released
          waitMid_ = false;
          endStretch();
          if (stopAfterRelease_) {
            stopAfterRelease_ = false;
            externalStop();
          } else {
            rxdr_ = stepByte_;
            rxne_ = true;
            stepEvent_ = chip_.scheduler().after(extBitNs_, [this] {
              stepEvent_ = 0;
              finishStep();
            });
          }
        } else if (masterWaitRx_) {
          masterWaitRx_ = false;
          rxdr_ = masterShift_;
          rxne_ = true;
          masterNextByte();
        }
        updateIrq();
      }
      return value;
    }
    case kTxdr: return txdr_;
    default: return 0u;
  }
}

void I2c::write(uint32_t offset, uint32_t value) {
  if (!clocked()) {
    chip_.reportViolation(name_ + " written without its clock");
    return;
  }
  switch (offset) {
    case kCr1: {
      const bool wasOn = enabled();
      if (wasOn && ((value ^ cr1_) & (kFilterBits | kNostretch)) != 0u) {
        chip_.reportViolation(name_ + ": noise filters or NOSTRETCH changed while PE is set");
        value = (value & ~(kFilterBits | kNostretch)) | (cr1_ & (kFilterBits | kNostretch));
      }
      cr1_ = value & kCr1Writable;
      if (wasOn && !enabled()) softwareReset();
      break;
    }
    case kCr2: {
      const uint32_t old = cr2_;
      cr2_ = value & 0x07FFFFFFu;
      if (!enabled()) {
        cr2_ &= ~(kStart | kStop);
        break;
      }
      if (masterActive_ && tcr_ && (value & (0xFFu << 16)) != 0u && (value & kStart) == 0u) {
        tcr_ = false;  // reload: the next chunk
        nbytesLeft_ = (value >> 16) & 0xFFu;
        masterNextByte();
      }
      if ((value & kStart) != 0u && (old & kStart) == 0u) {
        if (masterActive_ && !tc_ && !tcr_) break;  // already on its way
        tc_ = false;
        if (busy_ && !masterActive_) {
          // Another master owns the bus as far as the peripheral has seen:
          // the START goes out once its STOP is detected.
          cr2_ |= kStart;
        } else {
          masterStart();
        }
      } else if ((value & kStop) != 0u && masterActive_ && tc_) {
        tc_ = false;
        masterStop();
      }
      break;
    }
    case kOar1: {
      const bool wasEnabled = (oar1_ & kOa1en) != 0u;
      if (wasEnabled && (value & kOa1en) != 0u && ((value ^ oar1_) & 0x7FFu) != 0u) {
        chip_.reportViolation(name_ + ": OA1 changed while OA1EN is set");
        value = (value & kOa1en) | (oar1_ & 0x7FFu);
      }
      oar1_ = value & 0x87FFu;
      break;
    }
    case kOar2: oar2_ = value & 0x87FEu; break;
    case kTimingr:
      if (enabled()) {
        chip_.reportViolation(name_ + ": TIMINGR written while PE is set");
        break;
      }
      // As a peripheral whose clock is not on yet: the value does not take
      // and the old one reads back.
      if (chip_.faults().consume(step::kI2cInit)) break;
      timingr_ = value & 0xF0FFFFFFu;
      break;
    case kTimeoutr: timeoutr_ = value; break;
    case kIsr:
      // Software may set TXE to flush TXDR.
      if ((value & kTxe) != 0u) txe_ = true;
      break;
    case kIcr:
      if ((value & kAddrcf) != 0u && addr_) {
        addr_ = false;
        if (addressed_ && extRead_ && txe_) txis_ = true;
        if (waitPre_) beginStepIfReady();
      }
      if ((value & kNackcf) != 0u) nackf_ = false;
      if ((value & kStopcf) != 0u) stopf_ = false;
      if ((value & kBerrcf) != 0u) berr_ = false;
      if ((value & kArlocf) != 0u) arlo_ = false;
      if ((value & kOvrcf) != 0u) ovr_ = false;
      break;
    case kTxdr:
      txdr_ = value & 0xFFu;
      if (!enabled()) break;
      txe_ = false;
      txis_ = false;
      if (addressed_ && extRead_ && waitPre_) {
        beginStepIfReady();
      } else if (masterWaitTx_) {
        masterWaitTx_ = false;
        masterNextByte();
      }
      break;
    default: break;
  }
  updateIrq();
}

void I2c::reset() {
  softwareReset();
  cr1_ = cr2_ = oar1_ = oar2_ = timingr_ = timeoutr_ = 0;
  rxdr_ = txdr_ = 0;
  dir_ = false;
  addcode_ = 0;
  updateIrq();
}

void I2c::softwareReset() {
  // The peripheral lets go of both lines: a host step that waited for it goes
  // on without it, a chip master transfer stops where it is.
  if (addressed_) releaseSlave();
  if (masterActive_) masterAbort();
  txe_ = true;
  txis_ = rxne_ = addr_ = nackf_ = stopf_ = tc_ = tcr_ = berr_ = arlo_ = ovr_ = false;
  busy_ = false;  // a transaction still on the bus is forgotten
  cr2_ &= ~(kStart | kStop | kNack);
  updateIrq();
}

// ------------------------------------------------------------------ faults

void I2c::injectFault(I2cFault fault) {
  switch (fault) {
    case I2cFault::BusError: berr_ = true; break;
    case I2cFault::ArbitrationLoss: arlo_ = true; break;
    case I2cFault::Overrun: ovr_ = true; break;
  }
  if (fault != I2cFault::Overrun) {
    if (addressed_) releaseSlave();
    if (masterActive_) masterAbort();
  }
  updateIrq();
}

void I2c::injectFaultAfterBytes(I2cFault fault, int bytes) {
  armedFault_ = fault;
  armedAfter_ = bytes;
}

}  // namespace sim
