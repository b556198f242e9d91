// I2C peripheral model (I2C1, I2C2 of the STM32F05x) and the bus of parts
// it sits on. The register file is in i2c.cpp, the slave half (the external
// master's transactions) in i2c_slave.cpp, the master half in i2c_master.cpp;
// one class, since both halves share the ISR flags and the data registers.
//
// Registers: CR1 (PE, interrupt enables, DNF, ANFOFF, NOSTRETCH), CR2 (SADD,
// RD_WRN, START, STOP, NACK, NBYTES, RELOAD, AUTOEND), OAR1, OAR2, TIMINGR,
// ISR, ICR, RXDR, TXDR, as the reference manual describes them.
//
// Slave side: an external master (the host processor) drives the bus through
// the external* calls, one byte at a time. Clock stretching is modelled: a
// step that needs the firmware (address flag not yet cleared, received byte
// not yet read, no byte in TXDR) waits in virtual time until the firmware has
// served the flag; the master decides itself how long it is willing to wait.
// The peripheral acknowledges its address only while enabled, clocked and
// with OA1EN set and a matching own address.
//
// Master side: polled transfers towards the I2cTarget parts registered on
// the bus (bus()), timed from TIMINGR and the kernel clock. The same parts
// answer the external master.
//
// BUSY is the bus as the peripheral sees it: set at a START it detects
// while enabled (the external master's or its own), cleared at a STOP or
// when PE is cleared. A master START waits for the STOP while BUSY is set
// and goes out at once otherwise, so a START written after the peripheral
// was disabled in the middle of an external transaction collides with that
// transaction: both masters lose it. The external master's step under way
// (or its next) ends in a lost arbitration, and the chip's transfer ends
// with ARLO once its address byte is over, or with BERR when the external
// master's STOP or repeated START comes inside it first.
//
// Faults: a bus error or an arbitration loss can be injected, immediately or
// after a number of bytes of the next external transaction.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"
#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Chip;

enum class I2cFault { BusError, ArbitrationLoss, Overrun };

class I2c : public Peripheral {
 public:
  // irq < 0: the instance's interrupt line is not modelled.
  I2c(Chip& chip, std::string name, int irq, uint32_t apb1ClockBit, std::function<uint32_t()> kernelClockHz);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  bool changesOnlyAtEvents(uint32_t offset) const override;

  const std::string& name() const { return name_; }
  // The peripheral reaches the bus only through its pins in their alternate
  // function; the chip tells how to check that.
  void setPinCheck(std::function<bool()> pinsConnected) { pinsConnected_ = std::move(pinsConnected); }

  // ---- the parts on this bus (answer the chip as master, and the external master)
  I2cBus& bus() { return bus_; }

  // ---- the external master (host processor); all times in virtual time.
  // Each step reports through its callback once it is complete on the bus,
  // which may be much later when the peripheral stretches the clock.
  using AckDone = std::function<void(bool ack)>;
  using ByteDone = std::function<void(uint8_t byte)>;
  // Sets the external master's bit time (about 10 us at 100 kHz).
  void setExternalBitTime(Nanos bitNs) { extBitNs_ = bitNs; }
  // START (or repeated START) and the address byte (7-bit address << 1 | read).
  void externalStart(uint8_t addressByte, AckDone done);
  void externalWrite(uint8_t byte, AckDone done);
  // Clocks in one byte; the master then acknowledges it (ack) or not.
  void externalRead(bool ack, ByteDone done);
  void externalStop();
  // The master gives up (time-out): the pending step is dropped and a STOP
  // follows as soon as nothing holds the clock low any more.
  void externalAbort();
  // A START (restart = true) or STOP placed while the bits of a byte are on
  // the bus: a bus error for an addressed slave.
  void externalMisplacedCondition(bool restart);
  // The external master lost arbitration against the chip's master (its
  // step's result is not what it put on the bus): it gives up with
  // externalRelease() instead of a STOP.
  bool externalArbitrationLost() const { return extArbLost_; }
  // The external master lets go of both lines without a STOP (after a lost
  // arbitration): its transaction is over, the peripheral sees no STOP.
  void externalRelease();
  // True while the peripheral holds the clock low.
  bool stretching() const;
  // True while an external transaction holds the bus (START seen, no STOP yet).
  bool externalBusy() const { return extActive_; }
  // True while the chip is master on the bus.
  bool masterBusy() const { return masterActive_; }
  // Called (once) when the bus becomes free of a chip master transfer.
  void whenMasterIdle(std::function<void()> fn);

  // ---- fault injection
  // Now: flags set, interrupt raised, the current transfer on the bus broken off.
  void injectFault(I2cFault fault);
  // After `bytes` further complete bytes (address byte included) of external
  // transactions.
  void injectFaultAfterBytes(I2cFault fault, int bytes);

  // The external master's bus as it shows on SCL and SDA, for pin traces:
  // a START or STOP at its time, and bit slots once they are over (`count`
  // slots of `bitNs` from `at`, levels most significant first; an
  // acknowledge is a low slot). Watching changes nothing on the bus.
  struct WireEvent {
    enum Kind { Start, Stop, Bits } kind;
    Nanos at;
    Nanos bitNs;
    int count;
    uint16_t levels;
  };
  std::function<void(const WireEvent&)> onWire;

  // ---- observation for tests
  uint32_t isr() const;
  uint32_t cr1() const { return cr1_; }
  uint64_t externalBytes() const { return extByteCount_; }
  Nanos longestStretch() const { return longestStretch_; }
  // SCL period of the chip as master, from TIMINGR and the kernel clock.
  Nanos masterBitTime() const;

 private:
  Chip& chip_;
  std::string name_;
  int irq_;
  uint32_t clockBit_;
  std::function<uint32_t()> kernelHz_;
  I2cBus bus_;
  std::function<bool()> pinsConnected_;

  // registers
  uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, timingr_ = 0, timeoutr_ = 0;
  uint32_t rxdr_ = 0, txdr_ = 0;
  // ISR flags (TXE kept separately from the rest)
  bool txe_ = true, txis_ = false, rxne_ = false, addr_ = false, nackf_ = false, stopf_ = false;
  bool tc_ = false, tcr_ = false, berr_ = false, arlo_ = false, ovr_ = false;
  bool busy_ = false;  // ISR BUSY: a START seen while enabled, no STOP since
  bool dir_ = false;   // slave: 1 = the master reads (we transmit)
  uint8_t addcode_ = 0;

  // ---- slave side: the external transaction
  enum class ExtStep { None, Address, Write, Read };
  bool extActive_ = false;  // between START and STOP
  bool addressed_ = false;  // the peripheral acknowledged its address in this transaction
  bool involved_ = false;   // addressed since the START that began this transfer: its STOP sets STOPF
  bool extRead_ = false;    // direction of the current phase
  ExtStep step_ = ExtStep::None;
  bool stepClocking_ = false;       // bits of the step are on the bus
  Nanos stepBitsAt_ = 0;            // when the step's first bit slot began
  bool waitPre_ = false;            // the step waits to begin (clock held low)
  bool waitMid_ = false;            // a received byte waits in the shift register
  uint8_t stepByte_ = 0;            // byte written by the master, or shifted out to it
  bool stepAck_ = false;            // master's acknowledge after a read byte
  bool stepLost_ = false;           // the peripheral let go of the bus during the step
  I2cTarget* extDevice_ = nullptr;  // part addressed by the external master
  AckDone ackDone_;
  ByteDone byteDone_;
  Scheduler::EventId stepEvent_ = 0;
  bool stopAfterRelease_ = false;
  Nanos stretchSince_ = 0;
  Nanos longestStretch_ = 0;
  Nanos extBitNs_ = 10 * kMicro;
  uint64_t extByteCount_ = 0;
  I2cFault armedFault_ = I2cFault::BusError;
  int armedAfter_ = -1;
  bool extArbLost_ = false;  // the external master's transaction met the chip's START

  // ---- master side
  bool masterActive_ = false;  // START issued, no STOP yet
  bool masterRead_ = false;
  bool collided_ = false;  // the START went out over an external transaction
  I2cTarget* target_ = nullptr;
  uint32_t nbytesLeft_ = 0;    // bytes of the current NBYTES chunk still to transfer
  bool masterWaitTx_ = false;  // the shifter waits for TXDR
  bool masterWaitRx_ = false;  // a received byte waits for RXDR to be read
  uint8_t masterShift_ = 0;
  Scheduler::EventId masterEvent_ = 0;
  std::vector<std::function<void()>> masterIdleWaiters_;

  bool clocked() const;
  bool enabled() const { return (cr1_ & 1u) != 0; }
  bool onBus() const { return !pinsConnected_ || pinsConnected_(); }
  bool ownAddressMatches(uint8_t address7) const;
  I2cTarget* targetAt(uint8_t address7) const { return bus_.targetFor(static_cast<uint8_t>(address7 << 1)); }
  void updateIrq();
  void softwareReset();  // PE cleared: flags and state machines back to idle

  // slave helpers
  void beginStepIfReady();
  void stepBitsDone();
  void finishStep();
  void releaseSlave();  // the peripheral leaves the transaction, the clock is released
  void dropExternalStep();
  void countExternalByte();
  void wire(WireEvent::Kind kind, Nanos at, int count = 0, uint16_t levels = 0);
  void wireCutBits();
  void startStretch();
  void endStretch();

  // master helpers
  void masterStart();
  void masterAddressDone(bool ack);
  void masterNextByte();
  void masterByteDone();
  void masterEndOfChunk();
  void masterStop();
  void masterAbort();
  void masterCollision(bool busError);
  void notifyMasterIdle();
};

}  // namespace sim
