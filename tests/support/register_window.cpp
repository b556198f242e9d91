#include "register_window.h"

#include <gtest/gtest.h>

std::vector<uint8_t> RegisterWindowClient::read(uint8_t offset, size_t length) {
  const auto r = host().writeRead(kWindowAddress7, {offset}, length);
  EXPECT_EQ(r.status, 0) << "window read at " << int(offset);
  return r.data;
}

void RegisterWindowClient::write(uint8_t offset, std::vector<uint8_t> bytes) {
  bytes.insert(bytes.begin(), offset);
  const auto r = host().write(kWindowAddress7, bytes);
  EXPECT_EQ(r.status, 0) << "window write at " << int(offset);
}

uint32_t RegisterWindowClient::readKey() { return BigEndian32(read(144, 4)); }

void RegisterWindowClient::answerKey(uint32_t key) {
  write(148, {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
              static_cast<uint8_t>(key)});
}

uint32_t RegisterWindowClient::unlock() {
  const uint32_t key = readKey();
  answerKey(key);
  return key;
}

uint32_t BigEndian32(const std::vector<uint8_t>& bytes, size_t at) {
  if (bytes.size() < at + 4) return 0;
  return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
         uint32_t(bytes[at + 3]);
}
