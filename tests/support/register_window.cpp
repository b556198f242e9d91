#include "register_window.h"

#include <gtest/gtest.h>

std::vector<uint8_t> RegisterWindowClient::read(uint8_t offset, size_t length) {
  const auto r = window_.read(offset, length);
  EXPECT_EQ(r.status, 0) << "window read at " << int(offset);
  return r.data;
}

void RegisterWindowClient::write(uint8_t offset, std::vector<uint8_t> bytes) {
  const auto r = window_.write(offset, std::move(bytes));
  EXPECT_EQ(r.status, 0) << "window write at " << int(offset);
}

uint32_t RegisterWindowClient::readKey() {
  uint32_t key = 0;
  EXPECT_TRUE(window_.readKey(&key)) << "key read at " << int(RegSecureKey);
  return key;
}

void RegisterWindowClient::answerKey(uint32_t key) {
  const auto r = window_.answerKey(key);
  EXPECT_EQ(r.status, 0) << "key answer at " << int(RegSecureKeyAnswer);
}

uint32_t RegisterWindowClient::unlock() {
  const uint32_t key = readKey();
  answerKey(key);
  return key;
}

void HostWindowTest::SetUp() {
  StartedBoardTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(boardtest::WaitUntilHostBusFree(*board)) << "the clock read after start-up did not end";
  runMs(5);
}
