#include "i2c_pin_interface.h"

#include <cstdio>

namespace sim {

namespace {
std::string Hex2(uint8_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}
}  // namespace

I2cPinInterface::I2cPinInterface(Scheduler& scheduler, GpioPort& port, int sclPin, int sdaPin, uint8_t address8,
                                 I2cTarget& target, std::string name)
    : sched_(scheduler),
      port_(port),
      scl_(sclPin),
      sda_(sdaPin),
      address_(address8),
      name_(std::move(name)),
      target_(target),
      violations_(scheduler, name_) {
  handle_ = port_.addDevice(sda_, name_);
  sclLevel_ = port_.level(scl_);
  sdaLevel_ = port_.level(sda_);
  port_.addListener(scl_, [this](bool level) { onScl(level); });
  port_.addListener(sda_, [this](bool level) { onSda(level); });
}

void I2cPinInterface::setPresent(bool present) {
  present_ = present;
  busPowerOnReset();
}

void I2cPinInterface::failAckAt(int byteIndex, int transactions, int skip) {
  failAckByte_ = byteIndex;
  failAckCount_ = transactions;
  failAckSkip_ = skip;
}

void I2cPinInterface::setHoldingSda(bool hold) {
  if (hold == holdingSda_) return;
  busPowerOnReset();  // whatever it was doing is forgotten; it starts idle
  holdingSda_ = hold;
  port_.deviceDrive(handle_, hold ? Drive::Low : Drive::None);
}

void I2cPinInterface::busPowerOnReset() {
  phase_ = Phase::Idle;
  drive(false);
  bit_ = 0;
  byteIndex_ = 0;
  addressedUs_ = false;
  ackSlotOurs_ = false;
  haveRise_ = false;
  haveStop_ = false;
  sclLevel_ = port_.level(scl_);
  sdaLevel_ = port_.level(sda_);
}

std::string I2cPinInterface::where() const {
  return "byte " + std::to_string(byteIndex_) + (bit_ == 8 ? " acknowledge" : " bit " + std::to_string(bit_));
}

void I2cPinInterface::drive(bool low) {
  if (driving_ == low) return;
  driving_ = low;
  port_.deviceDrive(handle_, (low || holdingSda_) ? Drive::Low : Drive::None);
}

bool I2cPinInterface::refusedByFault() const {
  return failAckSkip_ == 0 && failAckCount_ > 0 && byteIndex_ == failAckByte_;
}

void I2cPinInterface::onScl(bool level) {
  sclLevel_ = level;
  if (!present_ || holdingSda_) return;
  const Nanos now = sched_.now();
  const bool inTransaction = phase_ != Phase::Idle;
  if (level) {
    if (inTransaction) {
      if (now - lastSclFall_ < kMinLow)
        violation("SCL low for " + std::to_string(now - lastSclFall_) + " ns, " + where());
      if (haveRise_ && now - lastSclRise_ < kMinPeriod)
        violation("clock period " + std::to_string(now - lastSclRise_) + " ns (over 100 kHz), " + where());
    }
    sampled_ = sdaLevel_;
    if (phase_ == Phase::Read && bit_ == 8) masterAcked_ = !sdaLevel_;
    lastSclRise_ = now;
    haveRise_ = inTransaction;
    return;
  }

  // SCL falling: a bit or an acknowledge slot ends.
  if (inTransaction) {
    if (haveRise_ && now - lastSclRise_ < kMinHigh)
      violation("SCL high for " + std::to_string(now - lastSclRise_) + " ns, " + where());
    if (!haveRise_ && now - lastStart_ < kMinStartHold)
      violation("START held for " + std::to_string(now - lastStart_) + " ns");
  }
  lastSclFall_ = now;
  if (!inTransaction) return;
  if (!haveRise_) return;  // the fall that completes a START

  if (bit_ < 8) {
    ++bit_;
    if (phase_ == Phase::Read) {
      if (bit_ < 8) drive(((shift_ >> (7 - bit_)) & 1u) == 0u);
      else drive(false);  // the master's acknowledge slot
    } else {
      shift_ = static_cast<uint8_t>((shift_ << 1) | (sampled_ ? 1u : 0u));
      if (bit_ == 8) byteReceived();
    }
    return;
  }

  // End of the acknowledge slot.
  bit_ = 0;
  ++byteIndex_;
  const bool ourSlot = ackSlotOurs_;
  if (ourSlot) {
    ackSlotOurs_ = false;
    drive(false);
  }
  if (phase_ != Phase::Read) return;
  if (!ourSlot && !masterAcked_) {
    phase_ = Phase::Ignore;  // the master took its last byte; STOP comes next
    drive(false);
    return;
  }
  // After our acknowledge of the read address, or the master's of a byte: the next byte.
  shift_ = target_.onRead();
  drive((shift_ & 0x80u) == 0u);
}

void I2cPinInterface::byteReceived() {
  const uint8_t byte = shift_;
  bool ack = false;
  Phase next = Phase::Ignore;
  if (phase_ == Phase::Address) {
    const bool own = (byte & 0xFEu) == address_;
    const bool read = (byte & 1u) != 0u;
    if (repeated_) {
      // The only repeated START this bus carries: after the register or
      // memory address of a read, to the same device for reading.
      if (!(own && read && writeBytesBeforeRestart_ == 1))
        violation("a transaction started before the previous one ended (address byte " + Hex2(byte) + ")");
    }
    if (own) {
      if (!repeated_) ++transactions_;
      addressedUs_ = true;
      ack = !refusedByFault() && target_.onAddress(read, repeated_);
      if (ack) next = read ? Phase::Read : Phase::Write;
    }
  } else if (phase_ == Phase::Write) {
    ack = !refusedByFault() && target_.onWrite(byte);  // a refused byte is not taken
    if (ack) next = Phase::Write;
  }
  phase_ = next;
  if (ack) {
    ackSlotOurs_ = true;
    drive(true);
  }
}

void I2cPinInterface::onSda(bool level) {
  sdaLevel_ = level;
  if (!present_ || holdingSda_ || !sclLevel_) return;
  // SDA changes while SCL is high: START (falling) or STOP (rising).
  if (level) stop();
  else start();
}

void I2cPinInterface::start() {
  const Nanos now = sched_.now();
  const bool repeated = phase_ != Phase::Idle;
  if (repeated && bit_ != 0) violation("START inside a byte, " + where());
  if (!repeated && haveStop_ && now - lastStop_ < kMinBusFree)
    violation("START " + std::to_string(now - lastStop_) + " ns after the STOP");
  if (repeated && now - lastSclRise_ < kMinLow)
    violation("repeated START " + std::to_string(now - lastSclRise_) + " ns after SCL rose");
  if (repeated) {
    // A legal repeated START follows exactly one acknowledged byte (the
    // address inside the device) written to this device.
    writeBytesBeforeRestart_ = (addressedUs_ && phase_ == Phase::Write) ? byteIndex_ - 1 : -1;
    if (addressedUs_) target_.onAbandoned();
  } else {
    byteIndex_ = 0;
    writeBytesBeforeRestart_ = -1;
    addressedUs_ = false;
  }
  if (bit_ != 0 || ackSlotOurs_) drive(false);
  ackSlotOurs_ = false;
  repeated_ = repeated;
  phase_ = Phase::Address;
  bit_ = 0;
  shift_ = 0;
  haveRise_ = false;
  lastStart_ = now;
}

void I2cPinInterface::stop() {
  const Nanos now = sched_.now();
  if (phase_ == Phase::Idle) return;
  if (bit_ != 0) violation("STOP inside a byte, " + where());
  if (now - lastSclRise_ < kMinStopSetup)
    violation("STOP " + std::to_string(now - lastSclRise_) + " ns after SCL rose");
  drive(false);
  ackSlotOurs_ = false;
  phase_ = Phase::Idle;
  bit_ = 0;
  lastStop_ = now;
  haveStop_ = true;
  haveRise_ = false;
  if (addressedUs_) {
    if (failAckSkip_ > 0) --failAckSkip_;
    else if (failAckCount_ > 0 && --failAckCount_ == 0) failAckByte_ = -1;
    addressedUs_ = false;
    target_.onStop();
  }
}

I2cPinInterface& PinI2cBus::attach(uint8_t address8, I2cTarget& target, std::string name) {
  bus_.attach(address8, target);
  interfaces_.push_back(
      std::make_unique<I2cPinInterface>(sched_, port_, scl_, sda_, address8, target, std::move(name)));
  return *interfaces_.back();
}

void PinI2cBus::busPowerOnReset() {
  for (auto& i : interfaces_) i->busPowerOnReset();
}

}  // namespace sim
