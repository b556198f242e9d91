// USART1 model at 0x40013800: CR1/CR2/CR3/BRR, ISR flags with their
// interrupt enables (IRQ 27, a level request), ICR, RQR, RDR and TDR with a
// one-character transmit buffer in front of the shift register, and the
// auto baud rate detection on the start bit (ABREN, ABRF/ABRE, ABRRQ). Frames are
// timed from BRR and the kernel clock and leave or arrive as waveforms
// (serial_line.h) on the pins PA9 (TX) and PA10 (RX) when those are set to
// alternate function 1.
//
// Faults: the platform step "uart-init" keeps TEACK/REACK from being set for
// the next N enables; a stuck transmitter never empties TDR again.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"
#include "serial_line.h"

namespace sim {

class Chip;

class Usart : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0x40013800u;
  static constexpr int kIrq = 27;

  explicit Usart(Chip& chip);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  bool changesOnlyAtEvents(uint32_t offset) const override;  // ISR

  // ---- the line side
  // Receives everything the chip sends on PA9 (one call per frame, at its end).
  std::function<void(const SerialWaveform&)> onTransmit;
  // A frame starts on PA10 now (the falling edge of its start bit); the
  // receiver is busy from its start bit's check until the frame's end.
  void frameStarts(const SerialWaveform& frame);
  // A frame that has fully arrived on PA10 now.
  void receive(const SerialWaveform& frame);

  // The frame format the registers select now (baud from BRR and the kernel clock).
  SerialFormat format() const;
  bool enabled() const;
  // Called each time the USART is enabled (UE set), when its frame format
  // takes effect: a serial adapter that follows the chip reads format() here.
  std::function<void()> onEnabled;

  // ---- faults
  // While stuck, the transmitter takes no byte out of TDR: TXE and TC stay 0.
  void setTransmitterStuck(bool stuck);
  bool transmitterStuck() const { return stuck_; }

  // ---- observations for tests
  uint32_t cr1() const { return cr1_; }
  uint32_t cr3() const { return cr3_; }
  uint64_t overruns() const { return overruns_; }
  uint64_t framesSent() const { return framesSent_; }

 private:
  Chip& chip_;
  uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0;
  uint32_t isr_ = 0;
  uint16_t rdr_ = 0;
  uint16_t tdr_ = 0;
  bool tdrFull_ = false;
  bool shifting_ = false;
  uint16_t shiftData_ = 0;
  bool acksSuppressed_ = false;
  bool stuck_ = false;
  Scheduler::EventId frameDone_ = 0;
  Scheduler::EventId startBitSeen_ = 0;
  uint64_t overruns_ = 0;
  uint64_t framesSent_ = 0;

  bool clocked() const;
  bool receiving() const;
  void cancelStartBit();
  uint32_t kernelHz() const;
  void enable();
  void disable();
  void startShift();
  void shiftDone();
  bool pinIsUsart(int pin) const;
  void updateIrq();
  void measureBaudRate(const SerialWaveform& frame);
};

}  // namespace sim
