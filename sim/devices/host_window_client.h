// The host processor's client of the supervisor's register window (7-bit
// address 0x28 on the host's I2C bus): offset-then-read and offset-and-data
// transactions, and the write-unlock handshake (read the key at 144, write it
// back to 148-151). The address and the offsets come from the firmware's
// register map. Used by the console's `unlock` and by board scenarios.
#pragma once
#include <cstdint>
#include <vector>

#include "devices/host_processor.h"
#include "firmware/hostif/I2CRegisterMap.h"

namespace sim {

class HostWindowClient {
 public:
  static constexpr uint8_t kAddress7 = kHostSlaveAddress7;

  explicit HostWindowClient(HostProcessor& host) : host_(host) {}

  // Offset write, repeated START, read of `length` bytes.
  HostProcessor::Result read(uint8_t offset, size_t length);
  // Offset and data in one write transaction.
  HostProcessor::Result write(uint8_t offset, std::vector<uint8_t> bytes);
  // The key at 144-147 (reading 144 issues a fresh one); false when the read failed.
  bool readKey(uint32_t* key);
  // The key written back to 148-151.
  HostProcessor::Result answerKey(uint32_t key);

  HostProcessor& host() { return host_; }

 private:
  HostProcessor& host_;
};

uint32_t BigEndian32(const std::vector<uint8_t>& bytes, size_t at = 0);

}  // namespace sim
