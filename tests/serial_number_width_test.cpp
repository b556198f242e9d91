// The number syntax of command arguments must read every token the same way
// on the chip (32-bit unsigned long) and on the 64-bit host: a magnitude
// beyond 32 bits gives 4294967295 whatever its sign, a minus negates modulo
// 2^32. Checked with boundary tokens around 2^32 and 2^64 against a reference
// that reads the magnitude with wide arithmetic (the table in
// support/number_tokens.h; serial_number_chip_test runs it on the chip image).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "number_tokens.h"
#include "serial/Protocol.h"
#include "serial_console.h"
#include "store_scenario.h"

TEST(NumberWidth, SignedMagnitudesBeyond32BitsSaturate) {
  for (const numbertokens::Case& c : numbertokens::FixedCases()) {
    EXPECT_EQ(GetValueFromStr(c.token), c.value) << '"' << c.token << '"';
  }
}

TEST(NumberWidth, BoundaryTokensMatchTheReference) {
  std::vector<std::string> storage;
  for (const numbertokens::Case& c : numbertokens::BoundaryCases(storage)) {
    ASSERT_EQ(GetValueFromStr(c.token), c.value) << '"' << c.token << '"';
  }
}

// On the line: the code saturates, so the entry is refused and nothing stored.
TEST_F(SerialBoardTest, ANegativeCodeNear2To64IsRefused) {
  const auto before = storetest::EntriesOldestFirst(board->eeprom().contents());
  EXPECT_EQ(exchange("SetLogEntry -18446744073709551576 1"), std::vector<std::string>{"NoAck"});
  EXPECT_EQ(storetest::EntriesOldestFirst(board->eeprom().contents()).size(), before.size());
}
