/*
 * Builds register-window transactions as bytes for HostProcessor and hands its results back, with
 * the key carried most significant byte first.
 */
#include "host_window_client.h"

namespace sim {

HostProcessor::Result HostWindowClient::read(uint8_t offset, size_t length) {
  return host_.writeRead(kAddress7, {offset}, length);
}

HostProcessor::Result HostWindowClient::write(uint8_t offset, std::vector<uint8_t> bytes) {
  bytes.insert(bytes.begin(), offset);
  return host_.write(kAddress7, std::move(bytes));
}

bool HostWindowClient::readKey(uint32_t* key) {
  const HostProcessor::Result r = read(RegSecureKey, 4);
  // On a failed or short read *key keeps its old value.
  if (!r.ok() || r.data.size() != 4) return false;
  *key = BigEndian32(r.data);
  return true;
}

HostProcessor::Result HostWindowClient::answerKey(uint32_t key) {
  // 0x12345678 goes out as 12 34 56 78, the order readKey() decodes.
  return write(RegSecureKeyAnswer, {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                                    static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)});
}

uint32_t BigEndian32(const std::vector<uint8_t>& bytes, size_t at) {
  // Too few bytes give 0, the same as four zero bytes, so a caller that must tell them apart
  // checks the size first.
  if (bytes.size() < at + 4) return 0;
  return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
         uint32_t(bytes[at + 3]);
}

}  // namespace sim
