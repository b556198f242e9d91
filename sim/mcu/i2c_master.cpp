// The master half of the I2C model: the chip's polled transfers towards the
// parts on the bus, timed from TIMINGR and the kernel clock.
#include "chip.h"
#include "i2c.h"
#include "i2c_registers.h"

namespace sim {

using namespace i2creg;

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
  // NACKF stays as it is: only NACKCF or PE=0 clear it.
  if (masterEvent_ != 0) chip_.scheduler().cancel(masterEvent_);
  masterEvent_ = 0;
  // SDA held low by a part: the START never gets onto the bus; the transfer
  // waits until the firmware gives up and disables the peripheral.
  if (onBus() && bus_.heldLow()) return;
  busy_ = true;  // its own START
  if (!repeated && extActive_) {
    // An external transaction the peripheral did not see begin (it was
    // disabled at its START) is on the bus: the two masters collide. The
    // external master's bits are spoilt from here on; the chip's address
    // byte meets the other master's levels and loses.
    collided_ = true;
    extArbLost_ = true;
    target_ = nullptr;
    masterEvent_ = chip_.scheduler().after(bit / 2 + 9 * bit, [this] {
      masterEvent_ = 0;
      masterCollision(false);
    });
    return;
  }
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
    busy_ = false;
    masterActive_ = false;
    masterWaitTx_ = masterWaitRx_ = false;
    if (target_ != nullptr) target_->onStop();
    target_ = nullptr;
    updateIrq();
    notifyMasterIdle();
  });
}

// The end of a transfer that collided with an external one: an arbitration
// loss (its address byte is over) or a bus error (the other master's STOP or
// repeated START came inside it). The peripheral lets go of the lines, START
// is cleared; BUSY stays until a STOP is seen or PE is cleared.
void I2c::masterCollision(bool busError) {
  collided_ = false;
  if (busError) {
    berr_ = true;
  } else {
    arlo_ = true;
  }
  masterAbort();
  updateIrq();
}

void I2c::masterAbort() {
  if (masterEvent_ != 0) {
    chip_.scheduler().cancel(masterEvent_);
    masterEvent_ = 0;
  }
  masterActive_ = false;
  collided_ = false;
  masterWaitTx_ = masterWaitRx_ = false;
  if (target_ != nullptr) target_->onStop();
  target_ = nullptr;
  cr2_ &= ~(kStart | kStop);
  notifyMasterIdle();
}

}  // namespace sim