// The host's view of the register window (I2C address 0x28) for board
// scenarios: reads and writes through the simulated host processor, and the
// write-unlock handshake.
#pragma once
#include <cstdint>
#include <vector>

#include "board.h"
#include "devices/host_processor.h"

constexpr uint8_t kWindowAddress7 = 0x28;

class RegisterWindowClient {
 public:
  explicit RegisterWindowClient(sim::Board& board) : board_(board) {}

  // Offset write, repeated START, read of `length` bytes.
  std::vector<uint8_t> read(uint8_t offset, size_t length);
  uint8_t readByte(uint8_t offset) { return read(offset, 1).at(0); }
  // Offset and data in one write transaction.
  void write(uint8_t offset, std::vector<uint8_t> bytes);
  // Reads the key at 144 and writes it back to 148-151; returns the key.
  uint32_t unlock();
  uint32_t readKey();
  void answerKey(uint32_t key);

  sim::HostProcessor& host() { return board_.host(); }

 private:
  sim::Board& board_;
};

uint32_t BigEndian32(const std::vector<uint8_t>& bytes, size_t at = 0);
