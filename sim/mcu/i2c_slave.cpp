// The slave half of the I2C model: transactions of the external master (the
// host processor), byte by byte, with clock stretching while the firmware
// has not served a flag.
#include <algorithm>

#include "chip.h"
#include "i2c.h"
#include "i2c_registers.h"

namespace sim {

using namespace i2creg;

void I2c::startStretch() { stretchSince_ = chip_.now(); }

void I2c::endStretch() {
  const Nanos held = chip_.now() - stretchSince_;
  if (held > longestStretch_) longestStretch_ = held;
}

void I2c::wire(WireEvent::Kind kind, Nanos at, int count, uint16_t levels) {
  if (onWire) onWire(WireEvent{kind, at, extBitNs_, count, levels});
}

// The whole bit slots of a step cut short by a condition.
void I2c::wireCutBits() {
  if (!stepClocking_ || extBitNs_ <= 0) return;
  const int total = step_ == ExtStep::Address ? 9 : 8;
  const Nanos since = chip_.now() > stepBitsAt_ ? chip_.now() - stepBitsAt_ : 0;
  const int done = static_cast<int>(std::min<Nanos>(since / extBitNs_, total - 1));
  if (done == 0) return;
  const uint16_t levels = step_ == ExtStep::Address ? static_cast<uint16_t>(stepByte_ << 1 | 1u) : stepByte_;
  wire(WireEvent::Bits, stepBitsAt_, done, static_cast<uint16_t>(levels >> (total - done)));
}

bool I2c::stretching() const { return waitPre_ || waitMid_; }

void I2c::externalStart(uint8_t addressByte, AckDone done) {
  wireCutBits();
  wire(WireEvent::Start, chip_.now());
  if (stepEvent_ != 0) {
    chip_.scheduler().cancel(stepEvent_);
    stepEvent_ = 0;
  }
  // A repeated START ends the previous phase without a STOP flag.
  const bool repeated = extActive_;
  if (!repeated) involved_ = false;
  if (repeated && collided_) masterCollision(true);  // a START inside the chip's transfer
  if (enabled() && clocked() && onBus()) busy_ = true;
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
  stepBitsAt_ = chip_.now() + extBitNs_ / 2;
  // START, eight address bits and the acknowledge bit.
  stepEvent_ = chip_.scheduler().after(extBitNs_ / 2 + 9 * extBitNs_, [this, repeated] {
    stepEvent_ = 0;
    stepClocking_ = false;
    const uint8_t address7 = static_cast<uint8_t>(stepByte_ >> 1);
    const bool readDir = (stepByte_ & 1u) != 0u;
    bool ack = false;
    if (ownAddressMatches(address7)) {
      addressed_ = true;
      involved_ = true;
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
    wire(WireEvent::Bits, stepBitsAt_, 9, static_cast<uint16_t>(stepByte_ << 1 | (ack ? 0u : 1u)));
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
  stepBitsAt_ = chip_.now();
  stepEvent_ = chip_.scheduler().after(8 * extBitNs_, [this] {
    stepEvent_ = 0;
    stepBitsDone();
  });
}

void I2c::stepBitsDone() {
  stepClocking_ = false;
  wire(WireEvent::Bits, stepBitsAt_, 8, step_ == ExtStep::Read && stepLost_ ? 0xFFu : stepByte_);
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
    wire(WireEvent::Bits, chip_.now() - extBitNs_, 1, ack ? 0u : 1u);
    if (cb) cb(ack);
  } else if (step == ExtStep::Read) {
    const uint8_t byte = stepLost_ ? 0xFFu : stepByte_;
    wire(WireEvent::Bits, chip_.now() - extBitNs_, 1, stepAck_ ? 0u : 1u);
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

// The external master's step is over, whatever it waited for.
void I2c::dropExternalStep() {
  if (stepEvent_ != 0) {
    chip_.scheduler().cancel(stepEvent_);
    stepEvent_ = 0;
  }
  step_ = ExtStep::None;
  stepClocking_ = false;
  waitPre_ = waitMid_ = false;
  stopAfterRelease_ = false;
}

void I2c::externalStop() {
  wireCutBits();
  wire(WireEvent::Stop, chip_.now());
  dropExternalStep();
  // The STOP flag is due whenever the peripheral was addressed in this
  // transfer, also when a repeated START to another address came after.
  if (involved_) stopf_ = true;
  involved_ = false;
  if (collided_) masterCollision(true);  // a STOP inside the chip's transfer
  extArbLost_ = false;
  busy_ = false;
  if (addressed_) {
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
      if ((cr2_ & kStart) != 0u && enabled() && !masterActive_ && !busy_) masterStart();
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
  // A START placed here shows when the master's next address follows.
  wireCutBits();
  if (!restart) wire(WireEvent::Stop, chip_.now());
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
    involved_ = false;
  }
  if (extDevice_ != nullptr) {
    extDevice_->onStop();
    extDevice_ = nullptr;
  }
  if (collided_) masterCollision(true);
  if (!restart) {
    // A STOP all the same: the bus is free.
    if (involved_) stopf_ = true;
    involved_ = false;
    addressed_ = false;
    extActive_ = false;
    extArbLost_ = false;
    busy_ = false;
  } else if (enabled() && clocked() && onBus()) {
    busy_ = true;
  }
  updateIrq();
}

void I2c::externalRelease() {
  ackDone_ = nullptr;
  byteDone_ = nullptr;
  dropExternalStep();
  if (addressed_) {
    txis_ = false;
    addressed_ = false;
  }
  involved_ = false;
  if (extDevice_ != nullptr) {
    extDevice_->onAbandoned();
    extDevice_ = nullptr;
  }
  extActive_ = false;
  extArbLost_ = false;
  updateIrq();
}

void I2c::releaseSlave() {
  addressed_ = false;
  involved_ = false;
  stepLost_ = true;
  if (waitPre_ || waitMid_) {
    const bool pre = waitPre_;
    waitPre_ = waitMid_ = false;
    endStretch();
    if (stopAfterRelease_) {
      stopAfterRelease_ = false;
      step_ = ExtStep::None;
      extActive_ = false;
      extArbLost_ = false;
      busy_ = false;
      wire(WireEvent::Stop, chip_.now());
      return;
    }
    // The master's step goes on with nobody answering.
    if (pre) {
      stepClocking_ = true;
      stepBitsAt_ = chip_.now();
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

}  // namespace sim
