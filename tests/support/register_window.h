// The host's view of the register window for board scenarios: the host's
// client of the window (sim::HostWindowClient) with every transfer expected
// to succeed.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "board.h"
#include "board_fixture.h"
#include "devices/host_processor.h"
#include "devices/host_window_client.h"

constexpr uint8_t kWindowAddress7 = sim::HostWindowClient::kAddress7;

// Bytes 0-22 of the identification block as the board documents them for
// version "KV8462 V1.27" (the CRC-32 of these follows at 23-26).
inline std::vector<uint8_t> DocumentedIdBlock() {
  return {22, 0x30, 0x10, 'K', 'V', '8', '4', '6', '2', 0, 0, 0, 0, 0, 1, 0, 27, 0, 0, 0x70, 2, 1, 0x80};
}
using sim::BigEndian32;

class RegisterWindowClient {
 public:
  explicit RegisterWindowClient(sim::Board& board) : window_(board.host()) {}

  // Offset write, repeated START, read of `length` bytes.
  std::vector<uint8_t> read(uint8_t offset, size_t length);
  uint8_t readByte(uint8_t offset) { return read(offset, 1).at(0); }
  // Offset and data in one write transaction.
  void write(uint8_t offset, std::vector<uint8_t> bytes);
  // Reads the key at 144 and writes it back to 148-151; returns the key.
  uint32_t unlock();
  uint32_t readKey();
  void answerKey(uint32_t key);

  sim::HostProcessor& host() { return window_.host(); }

 private:
  sim::HostWindowClient window_;
};

// A started board whose host bus is the slave's again (the clock read after
// start-up is done, 5 ms more); window() is the host's client of the window.
class HostWindowTest : public StartedBoardTest {
 protected:
  void SetUp() override;
  RegisterWindowClient& window() {
    if (!window_) window_ = std::make_unique<RegisterWindowClient>(*board);
    return *window_;
  }

 private:
  std::unique_ptr<RegisterWindowClient> window_;
};
