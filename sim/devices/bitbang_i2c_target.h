// A target on one of the supervisor's bit-banged I2C buses, at pin level.
// It watches the wired-AND SCL and SDA lines, decodes START, STOP, bits,
// bytes and acknowledges, pulls SDA low to acknowledge or to send a 0 bit, and
// checks what the master does: SDA changing while SCL is high inside a byte
// (a START or STOP in the wrong place), clock phases shorter than standard-mode
// I2C allows (100 kHz), and a transaction that starts before the previous one
// ended. Each check failure is recorded as a violation with its time.
//
// The device behind it (EEPROM, hot-swap controller) sees bytes only, through
// the virtual hooks. Faults: absent (the device never drives the line and
// checks nothing), and no acknowledge at a chosen byte of coming transactions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mcu/gpio.h"
#include "mcu/scheduler.h"

namespace sim {

class BitBangI2cTarget {
 public:
  // Standard-mode I2C minimum times, in ns.
  static constexpr Nanos kMinHigh = 4000;        // SCL high
  static constexpr Nanos kMinLow = 4700;         // SCL low
  static constexpr Nanos kMinPeriod = 10000;     // rising edge to rising edge: 100 kHz
  static constexpr Nanos kMinStartHold = 4000;   // START to the first SCL fall
  static constexpr Nanos kMinStopSetup = 4000;   // SCL rise to the STOP
  static constexpr Nanos kMinBusFree = 4700;     // STOP to the next START

  BitBangI2cTarget(Scheduler& scheduler, GpioPort& port, int sclPin, int sdaPin, uint8_t address8,
                   std::string name);
  virtual ~BitBangI2cTarget() = default;
  BitBangI2cTarget(const BitBangI2cTarget&) = delete;
  BitBangI2cTarget& operator=(const BitBangI2cTarget&) = delete;

  uint8_t address8() const { return address_; }
  const std::string& name() const { return name_; }

  // ---- faults
  void setPresent(bool present);
  bool present() const { return present_; }
  // After `skip` transactions addressed to this device, the next
  // `transactions` get no acknowledge at byte `byteIndex` (0 = the address
  // byte; counted from the START across a repeated START).
  void failAckAt(int byteIndex, int transactions = 1, int skip = 0);

  // ---- checks
  const std::vector<std::string>& violations() const { return violations_; }
  void clearViolations() { violations_.clear(); }

  // Counts for scenarios: transactions addressed to this device (START + own address).
  uint64_t transactionsSeen() const { return transactions_; }

  // Power-on: the bus interface forgets any transaction in progress.
  void busPowerOnReset();

 protected:
  // Byte-level device behaviour.
  // The master sent this device's address (read = bit 0 set); false: no acknowledge.
  virtual bool onAddress(bool read, bool repeatedStart) = 0;
  // A byte written by the master; `index` is 1 for the first byte after the address.
  virtual bool onWriteByte(uint8_t byte, int index) = 0;
  // The next byte to send to the master.
  virtual uint8_t onReadByte() = 0;
  // STOP ended a transaction addressed to this device.
  virtual void onStop() = 0;
  // A transaction addressed to this device ended without a STOP (repeated
  // START to read, or the master gave up); default nothing.
  virtual void onTransactionAbandoned() {}

  void violation(const std::string& what);
  Scheduler& scheduler() { return sched_; }
  Nanos now() const { return sched_.now(); }

 private:
  enum class Phase { Idle, Address, Write, Read, Ignore };

  Scheduler& sched_;
  GpioPort& port_;
  int scl_, sda_;
  uint8_t address_;
  std::string name_;
  int handle_;
  bool present_ = true;

  // line levels as last seen
  bool sclLevel_ = true, sdaLevel_ = true;
  Nanos lastSclRise_ = 0, lastSclFall_ = 0, lastStart_ = 0, lastStop_ = 0;
  bool haveRise_ = false, haveStop_ = false;

  Phase phase_ = Phase::Idle;
  int bit_ = 0;             // bits of the current byte clocked so far (8: acknowledge slot)
  uint8_t shift_ = 0;       // byte being received or sent
  bool sampled_ = false;    // SDA sampled at the last SCL rise
  bool driving_ = false;    // we pull SDA low
  bool ackSlotOurs_ = false;  // we acknowledge in this slot (receiving)
  bool masterAcked_ = false;
  int byteIndex_ = 0;       // bytes of this transaction, the address byte being 0
  bool addressedUs_ = false;
  bool repeated_ = false;   // the current address byte follows a repeated START
  int writeBytesBeforeRestart_ = -1;  // data bytes written before a repeated START

  int failAckByte_ = -1;
  int failAckCount_ = 0;
  int failAckSkip_ = 0;
  uint64_t transactions_ = 0;
  std::vector<std::string> violations_;

  void onScl(bool level);
  void onSda(bool level);
  void start();
  void stop();
  void byteReceived();
  void drive(bool low);
  bool refusedByFault() const;
  std::string where() const;
};

}  // namespace sim
