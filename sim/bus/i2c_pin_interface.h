// The bus interface of a part on one of the supervisor's bit-banged I2C
// buses, at pin level: an adapter between the SCL and SDA pins and the part's
// byte-level I2cTarget. It watches the wired-AND SCL and SDA lines, decodes START, STOP, bits,
// bytes and acknowledges, pulls SDA low to acknowledge or to send a 0 bit, and
// checks what the master does: SDA changing while SCL is high inside a byte
// (a START or STOP in the wrong place), clock phases shorter than standard-mode
// I2C allows (100 kHz), and a transaction that starts before the previous one
// ended. Each check failure is recorded as a violation with its time.
//
// The part behind it (EEPROM, hot-swap controller) sees bytes only, through
// I2cTarget, exactly as on a peripheral-driven bus. Faults: absent (the
// interface never drives the line and checks nothing), no acknowledge at a
// chosen byte of coming transactions, and holding SDA low.
//
// PinI2cBus is the pair of pins with the parts on it: one I2cPinInterface per
// part, the addresses kept in an I2cBus (two parts on one address refused).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"
#include "bus/i2c_target.h"
#include "bus/violation_log.h"
#include "mcu/gpio.h"
#include "mcu/scheduler.h"

namespace sim {

class I2cPinInterface {
 public:
  // Standard-mode I2C minimum times, in ns.
  static constexpr Nanos kMinHigh = 4000;       // SCL high
  static constexpr Nanos kMinLow = 4700;        // SCL low
  static constexpr Nanos kMinPeriod = 10000;    // rising edge to rising edge: 100 kHz
  static constexpr Nanos kMinStartHold = 4000;  // START to the first SCL fall
  static constexpr Nanos kMinStopSetup = 4000;  // SCL rise to the STOP
  static constexpr Nanos kMinBusFree = 4700;    // STOP to the next START

  I2cPinInterface(Scheduler& scheduler, GpioPort& port, int sclPin, int sdaPin, uint8_t address8, I2cTarget& target,
                  std::string name);
  I2cPinInterface(const I2cPinInterface&) = delete;
  I2cPinInterface& operator=(const I2cPinInterface&) = delete;

  uint8_t address8() const { return address_; }
  const std::string& name() const { return name_; }
  // Between a START and its STOP on the bus (any device's transaction).
  bool inTransaction() const { return phase_ != Phase::Idle; }

  // ---- faults
  void setPresent(bool present);
  bool present() const { return present_; }
  // After `skip` transactions addressed to this device, the next
  // `transactions` get no acknowledge at byte `byteIndex` (0 = the address
  // byte; counted from the START across a repeated START).
  void failAckAt(int byteIndex, int transactions = 1, int skip = 0);
  // A hung part: it pulls SDA low and follows nothing on the bus until let
  // go, when it starts idle. The hold lasts through power-on.
  void setHoldingSda(bool hold);
  bool holdingSda() const { return holdingSda_; }

  // ---- checks
  const std::vector<std::string>& violations() const { return violations_.lines(); }
  void clearViolations() { violations_.clear(); }

  // Counts for scenarios: transactions addressed to this device (START + own address).
  uint64_t transactionsSeen() const { return transactions_; }

  // Power-on: the bus interface forgets any transaction in progress.
  void busPowerOnReset();

 private:
  enum class Phase { Idle, Address, Write, Read, Ignore };

  Scheduler& sched_;
  GpioPort& port_;
  int scl_, sda_;
  uint8_t address_;
  std::string name_;
  I2cTarget& target_;
  int handle_;
  bool present_ = true;
  bool holdingSda_ = false;

  // line levels as last seen
  bool sclLevel_ = true, sdaLevel_ = true;
  Nanos lastSclRise_ = 0, lastSclFall_ = 0, lastStart_ = 0, lastStop_ = 0;
  bool haveRise_ = false, haveStop_ = false;

  Phase phase_ = Phase::Idle;
  int bit_ = 0;               // bits of the current byte clocked so far (8: acknowledge slot)
  uint8_t shift_ = 0;         // byte being received or sent
  bool sampled_ = false;      // SDA sampled at the last SCL rise
  bool driving_ = false;      // we pull SDA low
  bool ackSlotOurs_ = false;  // we acknowledge in this slot (receiving)
  bool masterAcked_ = false;
  int byteIndex_ = 0;  // bytes of this transaction, the address byte being 0
  bool addressedUs_ = false;
  bool repeated_ = false;             // the current address byte follows a repeated START
  int writeBytesBeforeRestart_ = -1;  // data bytes written before a repeated START

  int failAckByte_ = -1;
  int failAckCount_ = 0;
  int failAckSkip_ = 0;
  uint64_t transactions_ = 0;
  ViolationLog violations_;

  void violation(const std::string& what) { violations_.record(what); }
  void onScl(bool level);
  void onSda(bool level);
  void start();
  void stop();
  void byteReceived();
  void drive(bool low);
  bool refusedByFault() const;
  std::string where() const;
};

class PinI2cBus {
 public:
  PinI2cBus(Scheduler& scheduler, GpioPort& port, int sclPin, int sdaPin, std::string name)
      : sched_(scheduler), port_(port), scl_(sclPin), sda_(sdaPin), bus_(std::move(name)) {}

  // Wires `target` to the pins, answering on `address8`; `name` heads its
  // violations. Throws std::logic_error when the address is taken.
  I2cPinInterface& attach(uint8_t address8, I2cTarget& target, std::string name);
  const I2cBus& bus() const { return bus_; }
  // Power-on: every interface forgets any transaction in progress.
  void busPowerOnReset();

 private:
  Scheduler& sched_;
  GpioPort& port_;
  int scl_, sda_;
  I2cBus bus_;
  std::vector<std::unique_ptr<I2cPinInterface>> interfaces_;
};

}  // namespace sim
