// The chip's built-in USART bootloader, as the chip maker documents it for
// this device family: USART1 on PA9/PA10, 8 data bits with even parity, the
// baud rate measured on the 0x7F synchronisation byte, ACK 0x79 / NACK
// 0x1F, protocol version 3.1 with Get, Get Version, Get ID (product ID
// 0x440), Read Memory, Go, Write Memory, Extended Erase, Write Protect /
// Unprotect and Readout Protect / Unprotect.
//
// It runs on the chip like the firmware does: register accesses through the
// chip's bus, sleeping in WFI with interrupts masked until USART1 or its
// one-second SysTick wakes it (the independent watchdog, if the firmware
// started it, is slowed to its longest period and refreshed on every wake).
// Flash is programmed and erased through FlashMemory with the times the
// datasheet gives.
//
// Bad input gets a NACK and changes nothing: a command byte without its
// complement, an unknown command, a bad checksum, an address outside the
// memories it serves (main flash for writes; main flash, system memory and
// option bytes for reads), a range that runs past the end, a half-word that
// is not erased, a write-protected page, a read-protected chip.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

class Chip;
class FlashMemory;

class SystemBootloader {
 public:
  static constexpr uint8_t kAck = 0x79;
  static constexpr uint8_t kNack = 0x1F;
  static constexpr uint8_t kSync = 0x7F;
  static constexpr uint8_t kProtocolVersion = 0x31;
  static constexpr uint16_t kProductId = 0x0440;
  static constexpr uint32_t kMaxBlock = 256;

  explicit SystemBootloader(Chip& chip);
  // Runs from the reset entry; returns the start address of a Go (the code
  // the core is to run next). Resets (a reset after an option byte change,
  // the watchdog, power) unwind it like any code on the chip.
  uint32_t run();

  uint64_t nacksSent() const { return nacks_; }

 private:
  Chip& chip_;
  FlashMemory& flash_;
  bool rxError_ = false;
  uint64_t nacks_ = 0;

  uint32_t rd(uint32_t address);
  void wr(uint32_t address, uint32_t value);
  void setUp();
  void sleepUntil(uint32_t isrFlags);
  uint8_t receive();
  void send(uint8_t byte);
  void ack() { send(kAck); }
  void nack();
  bool receiveAddress(uint32_t* address);
  bool readable(uint32_t address, uint32_t length) const;
  void waitNs(uint64_t ns);
  [[noreturn]] void systemReset();
  uint32_t prepareGo(uint32_t address);

  void get();
  void getVersion();
  void getId();
  void readMemory();
  bool go(uint32_t* entry);
  void writeMemory();
  void extendedErase();
  void writeProtect();
  void writeUnprotect();
  void readoutProtect();
  void readoutUnprotect();
};

}  // namespace sim
