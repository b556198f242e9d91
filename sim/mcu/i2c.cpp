#include "i2c.h"

#include "chip.h"
#include "core_peripherals.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kTimingr = 0x10, kTimeoutr = 0x14,
                   kIsr = 0x18, kIcr = 0x1C, kPecr = 0x20, kRxdr = 0x24, kTxdr = 0x28;
constexpr uint32_t kApb1Rstr = 0x10;

// CR1
constexpr uint32_t kPe = 1u << 0, kTxie = 1u << 1, kRxie = 1u << 2, kAddrie = 1u << 3, kNackie = 1u << 4,
                   kStopie = 1u << 5, kTcie = 1u << 6, kErrie = 1u << 7;
constexpr uint32_t kFilterBits = (0xFu << 8) | (1u << 12);  // DNF, ANFOFF
constexpr uint32_t kAnfoff = 1u << 12, kNostretch = 1u << 17;
constexpr uint32_t kCr1Writable = 0x00FFDFFFu;
// CR2
constexpr uint32_t kRdWrn = 1u << 10, kStart = 1u << 13, kStop = 1u << 14, kNack = 1u << 15, kReload = 1u << 24,
                   kAutoend = 1u << 25;
// OAR1
constexpr uint32_t kOa1en = 1u << 15, kOa1mode = 1u << 10;
// ISR / ICR
constexpr uint32_t kTxe = 1u << 0, kAddrcf = 1u << 3, kNackcf = 1u << 4, kStopcf = 1u << 5, kBerrcf = 1u << 8,
                   kArlocf = 1u << 9, kOvrcf = 1u << 10;

constexpr Nanos kBusFreeTime = 5 * kMicro;  // STOP to the next START
}  // namespace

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
  if (extActive_ || masterActive_) v |= 1u << 15;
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
        if (extActive_) {
          // The host owns the bus: the START goes out once its STOP is seen.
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
  cr2_ &= ~(kStart | kStop | kNack);
  updateIrq();
}

// ------------------------------------------------------------------ external master (slave side)

void I2c::startStretch() {
  stretchSince_ = chip_.now();
}

void I2c::endStretch() {
  const Nanos held = chip_.now() - stretchSince_;
  if (held > longestStretch_) longestStretch_ = held;
}

bool I2c::stretching() const { return waitPre_ || waitMid_; }

void I2c::externalStart(uint8_t addressByte, AckDone done) {
  if (stepEvent_ != 0) {
    chip_.scheduler().cancel(stepEvent_);
    stepEvent_ = 0;
  }
  // A repeated START ends the previous phase without a STOP flag.
  const bool repeated = extActive_;
  if (extDevice_ != nullptr) extDevice_->onAbandoned();
  extDevice_ = nullptr;
  addressed_ = false;
  extActive_ = true;
  step_ = ExtStep::Address;
  stepLost_ = false;
  waitPre_ = waitMid_ = false;
  stepByte_ = addressByte;
  ackDone_ = std::move(done);
  byteDone_ = nullptr;
  stepClocking_ = true;
  // START, eight address bits and the acknowledge bit.
  stepEvent_ = chip_.scheduler().after(extBitNs_ / 2 + 9 * extBitNs_, [this, repeated] {
    stepEvent_ = 0;
    stepClocking_ = false;
    const uint8_t address7 = static_cast<uint8_t>(stepByte_ >> 1);
    const bool readDir = (stepByte_ & 1u) != 0u;
    bool ack = false;
    if (ownAddressMatches(address7)) {
      addressed_ = true;
      extRead_ = readDir;
      dir_ = readDir;
      addcode_ = address7;
      addr_ = true;  // the clock is held low after the acknowledge until ADDR is cleared
      ack = true;
      cr2_ &= ~kNack;
      if ((cr1_ & kNostretch) != 0u) addr_ = false;
    } else if (I2cTarget* d = targetAt(address7)) {
      extDevice_ = d;
      extRead_ = readDir;
      ack = d->onAddress(readDir, repeated);
      if (!ack) extDevice_ = nullptr;
    }
    updateIrq();
    step_ = ExtStep::None;
    countExternalByte();
    AckDone cb = std::move(ackDone_);
    ackDone_ = nullptr;
    if (cb) cb(ack);
  });
}

void I2c::externalWrite(uint8_t byte, AckDone done) {
  step_ = ExtStep::Write;
  stepByte_ = byte;
  stepLost_ = false;
  ackDone_ = std::move(done);
  beginStepIfReady();
}

void I2c::externalRead(bool ack, ByteDone done) {
  step_ = ExtStep::Read;
  stepAck_ = ack;
  stepLost_ = false;
  byteDone_ = std::move(done);
  beginStepIfReady();
}

void I2c::beginStepIfReady() {
  if (step_ != ExtStep::Write && step_ != ExtStep::Read) return;
  if (addressed_) {
    const bool stretch = (cr1_ & kNostretch) == 0u;
    bool hold = stretch && addr_;
    if (!hold && step_ == ExtStep::Read && txe_) hold = stretch;  // nothing to send yet
    if (hold) {
      if (!waitPre_) {
        waitPre_ = true;
        startStretch();
      }
      return;
    }
    if (waitPre_) {
      waitPre_ = false;
      endStretch();
      if (stopAfterRelease_) {
        stopAfterRelease_ = false;
        step_ = ExtStep::None;
        externalStop();
        return;
      }
    }
    if (step_ == ExtStep::Read) {
      stepByte_ = static_cast<uint8_t>(txe_ ? 0xFFu : txdr_);  // underrun without stretching sends the bus level
      if (!txe_) {
        txe_ = true;
        txis_ = true;  // TXDR is free for the next byte while this one shifts out
      }
      updateIrq();
    }
  } else if (extDevice_ != nullptr && step_ == ExtStep::Read) {
    stepByte_ = extDevice_->onRead();
  } else if (step_ == ExtStep::Read) {
    stepByte_ = 0xFFu;  // nobody drives the data line
  }
  stepClocking_ = true;
  stepEvent_ = chip_.scheduler().after(8 * extBitNs_, [this] {
    stepEvent_ = 0;
    stepBitsDone();
  });
}

void I2c::stepBitsDone() {
  stepClocking_ = false;
  if (step_ == ExtStep::Write && addressed_ && !stepLost_) {
    if (rxne_ && (cr1_ & kNostretch) == 0u) {
      // The previous byte is still in RXDR: clock held low before the acknowledge.
      waitMid_ = true;
      startStretch();
      return;
    }
    if (rxne_) ovr_ = true;  // no stretching: the byte is lost
    rxdr_ = stepByte_;
    rxne_ = true;
    updateIrq();
  }
  stepEvent_ = chip_.scheduler().after(extBitNs_, [this] {
    stepEvent_ = 0;
    finishStep();
  });
}

void I2c::finishStep() {
  const ExtStep step = step_;
  step_ = ExtStep::None;
  if (step == ExtStep::Write) {
    bool ack = false;
    if (addressed_ && !stepLost_) {
      ack = (cr2_ & kNack) == 0u;
      cr2_ &= ~kNack;
    } else if (extDevice_ != nullptr && !stepLost_) {
      ack = extDevice_->onWrite(stepByte_);
    }
    countExternalByte();
    AckDone cb = std::move(ackDone_);
    ackDone_ = nullptr;
    if (cb) cb(ack);
  } else if (step == ExtStep::Read) {
    const uint8_t byte = stepLost_ ? 0xFFu : stepByte_;
    if (addressed_ && !stepAck_) {
      nackf_ = true;  // the master ends the read
      updateIrq();
    }
    countExternalByte();
    ByteDone cb = std::move(byteDone_);
    byteDone_ = nullptr;
    if (cb) cb(byte);
  }
}

void I2c::externalStop() {
  if (stepEvent_ != 0) {
    chip_.scheduler().cancel(stepEvent_);
    stepEvent_ = 0;
  }
  step_ = ExtStep::None;
  stepClocking_ = false;
  waitPre_ = waitMid_ = false;
  stopAfterRelease_ = false;
  if (addressed_) {
    stopf_ = true;
    txis_ = false;
    addressed_ = false;
    cr2_ &= ~kNack;
  }
  if (extDevice_ != nullptr) {
    extDevice_->onStop();
    extDevice_ = nullptr;
  }
  extActive_ = false;
  updateIrq();
  if ((cr2_ & kStart) != 0u && enabled() && !masterActive_) {
    chip_.scheduler().after(kBusFreeTime, [this] {
      if ((cr2_ & kStart) != 0u && enabled() && !masterActive_ && !extActive_) masterStart();
      updateIrq();
    });
  }
}

void I2c::externalAbort() {
  ackDone_ = nullptr;
  byteDone_ = nullptr;
  if (waitPre_ || waitMid_) {
    // The slave still holds the clock; the master's STOP can only follow
    // once the firmware lets go.
    stopAfterRelease_ = true;
    return;
  }
  externalStop();
}

void I2c::externalMisplacedCondition(bool restart) {
  ackDone_ = nullptr;
  byteDone_ = nullptr;
  if (waitPre_ || waitMid_) {
    // Nothing can be placed on the bus while the clock is held low.
    stopAfterRelease_ = !restart;
    return;
  }
  if (stepEvent_ != 0) {
    chip_.scheduler().cancel(stepEvent_);
    stepEvent_ = 0;
  }
  const bool inByte = stepClocking_ && step_ != ExtStep::Address;
  step_ = ExtStep::None;
  stepClocking_ = false;
  if (inByte && addressed_) {
    berr_ = true;
    addressed_ = false;
  }
  if (extDevice_ != nullptr) {
    extDevice_->onStop();
    extDevice_ = nullptr;
  }
  if (!restart) {
    // A STOP all the same: the bus is free.
    if (addressed_) {
      stopf_ = true;
      addressed_ = false;
    }
    extActive_ = false;
  }
  updateIrq();
}

void I2c::releaseSlave() {
  addressed_ = false;
  stepLost_ = true;
  if (waitPre_ || waitMid_) {
    const bool pre = waitPre_;
    waitPre_ = waitMid_ = false;
    endStretch();
    if (stopAfterRelease_) {
      stopAfterRelease_ = false;
      step_ = ExtStep::None;
      extActive_ = false;
      return;
    }
    // The master's step goes on with nobody answering.
    if (pre) {
      stepClocking_ = true;
      stepEvent_ = chip_.scheduler().after(8 * extBitNs_, [this] {
        stepEvent_ = 0;
        stepBitsDone();
      });
    } else {
      stepEvent_ = chip_.scheduler().after(extBitNs_, [this] {
        stepEvent_ = 0;
        finishStep();
      });
    }
  }
}

void I2c::countExternalByte() {
  ++extByteCount_;
  if (armedAfter_ > 0 && --armedAfter_ == 0) {
    armedAfter_ = -1;
    injectFault(armedFault_);
  }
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

// ------------------------------------------------------------------ chip as master

void I2c::whenMasterIdle(std::function<void()> fn) {
  if (!masterActive_ && (cr2_ & kStart) == 0u) {
    fn();
    return;
  }
  masterIdleWaiters_.push_back(std::move(fn));
}

void I2c::notifyMasterIdle() {
  auto waiters = std::move(masterIdleWaiters_);
  masterIdleWaiters_.clear();
  for (auto& fn : waiters) fn();
}

void I2c::masterStart() {
  const Nanos bit = masterBitTime();
  if (bit < 9500) chip_.reportViolation(name_ + ": master clock faster than 100 kHz");
  if (!onBus()) chip_.reportViolation(name_ + ": master transfer with its pins not in the I2C function");
  const bool repeated = masterActive_;
  if (repeated && target_ != nullptr) target_->onAbandoned();
  masterActive_ = true;
  masterRead_ = (cr2_ & kRdWrn) != 0u;
  nbytesLeft_ = (cr2_ >> 16) & 0xFFu;
  const uint8_t address7 = static_cast<uint8_t>((cr2_ >> 1) & 0x7Fu);
  target_ = onBus() ? targetAt(address7) : nullptr;
  nackf_ = false;
  if (masterEvent_ != 0) chip_.scheduler().cancel(masterEvent_);
  masterEvent_ = chip_.scheduler().after(bit / 2 + 9 * bit, [this, repeated] {
    masterEvent_ = 0;
    cr2_ &= ~kStart;
    const bool ack = target_ != nullptr && target_->onAddress(masterRead_, repeated);
    masterAddressDone(ack);
    updateIrq();
  });
}

void I2c::masterAddressDone(bool ack) {
  if (!ack) {
    nackf_ = true;
    masterStop();  // a STOP follows a NACK automatically
    return;
  }
  masterNextByte();
}

void I2c::masterNextByte() {
  if (!masterActive_ || masterEvent_ != 0) return;
  if (nbytesLeft_ == 0u) {
    masterEndOfChunk();
    return;
  }
  const Nanos bit = masterBitTime();
  if (!masterRead_) {
    if (txe_) {
      txis_ = true;
      masterWaitTx_ = true;  // SCL held low until TXDR is written
      updateIrq();
      return;
    }
    masterShift_ = static_cast<uint8_t>(txdr_);
    txe_ = true;
    txis_ = nbytesLeft_ > 1u;
  } else {
    masterShift_ = target_ != nullptr ? target_->onRead() : 0xFFu;
  }
  updateIrq();
  masterEvent_ = chip_.scheduler().after(9 * bit, [this] {
    masterEvent_ = 0;
    masterByteDone();
    updateIrq();
  });
}

void I2c::masterByteDone() {
  --nbytesLeft_;
  if (!masterRead_) {
    const bool ack = target_ != nullptr && target_->onWrite(masterShift_);
    if (!ack) {
      txis_ = false;
      nackf_ = true;
      masterStop();
      return;
    }
    masterNextByte();
    return;
  }
  if (rxne_) {
    masterWaitRx_ = true;  // SCL held low until RXDR is read
    return;
  }
  rxdr_ = masterShift_;
  rxne_ = true;
  masterNextByte();
}

void I2c::masterEndOfChunk() {
  if ((cr2_ & kReload) != 0u) {
    tcr_ = true;
  } else if ((cr2_ & kAutoend) != 0u) {
    masterStop();
  } else {
    tc_ = true;  // SCL held low until START or STOP is written
  }
  updateIrq();
}

void I2c::masterStop() {
  const Nanos bit = masterBitTime();
  if (masterEvent_ != 0) chip_.scheduler().cancel(masterEvent_);
  masterEvent_ = chip_.scheduler().after(bit, [this] {
    masterEvent_ = 0;
    cr2_ &= ~kStop;
    stopf_ = true;
    masterActive_ = false;
    masterWaitTx_ = masterWaitRx_ = false;
    if (target_ != nullptr) target_->onStop();
    target_ = nullptr;
    updateIrq();
    notifyMasterIdle();
  });
}

void I2c::masterAbort() {
  if (masterEvent_ != 0) {
    chip_.scheduler().cancel(masterEvent_);
    masterEvent_ = 0;
  }
  masterActive_ = false;
  masterWaitTx_ = masterWaitRx_ = false;
  if (target_ != nullptr) target_->onStop();
  target_ = nullptr;
  cr2_ &= ~(kStart | kStop);
  notifyMasterIdle();
}

}  // namespace sim
