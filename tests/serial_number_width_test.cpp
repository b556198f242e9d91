// The number syntax of command arguments must read every token the same way
// on the chip (32-bit unsigned long) and on the 64-bit host: a magnitude
// beyond 32 bits gives 4294967295 whatever its sign, a minus negates modulo
// 2^32. Checked with boundary tokens around 2^32 and 2^64 against a reference
// that reads the magnitude with wide arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serial/Protocol.h"
#include "serial_console.h"
#include "store_scenario.h"

namespace {

constexpr uint32_t kMax = 4294967295u;

// Reference for a sign and a string of decimal digits.
uint32_t Reference(bool negative, const std::string& digits) {
  unsigned __int128 magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > kMax) return kMax;  // beyond 32 bits, whatever follows
  }
  const uint32_t m = static_cast<uint32_t>(magnitude);
  return negative ? 0u - m : m;
}

std::string Decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

}  // namespace

TEST(NumberWidth, SignedMagnitudesBeyond32BitsSaturate) {
  struct Case {
    const char* token;
    uint32_t value;
  };
  const Case cases[] = {
      {"-18446744073709551576", kMax},  // 2^64 - 40: would wrap to 40 in 64 bits
      {"-18446744073709551615", kMax},  // 2^64 - 1: would wrap to 1
      {"-18446744069414584321", kMax},  // 2^64 - 2^32 + 1
      {"-18446744069414584320", kMax},  // 2^64 - 2^32
      {"-18446744073709551616", kMax},  // 2^64
      {"-99999999999999999999999999", kMax},
      {"-4294967296", kMax},
      {"-4294967295", 1u},
      {"-1", kMax},
      {"-0", 0u},
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},
      {"00000000000000000000004294967295", kMax},
      {"00000000000000000000000000000007", 7u},
      {" \t\n\v\f\r-5", 4294967291u},
      {"-", 0u},
      {"+", 0u},
      {"- 5", 0u},
      {"--5", 0u},
      {"+-5", 0u},
      {"-x1F", 0u},  // no digits: the conversion stops at the token's start
      {" x1F", 0u},
      {"-0x1F", 31u},
      {"+0x1F", 31u},
      {"99999999999999999999x10", 16u},
      {"-18446744073709551576x10", 16u},
  };
  for (const Case& c : cases) EXPECT_EQ(GetValueFromStr(c.token), c.value) << '"' << c.token << '"';
}

TEST(NumberWidth, BoundaryTokensMatchTheReference) {
  const unsigned __int128 two32 = static_cast<unsigned __int128>(1) << 32;
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  std::vector<unsigned __int128> magnitudes;
  for (unsigned __int128 base : {static_cast<unsigned __int128>(0), two32, two64 - two32, two64, two64 * 10}) {
    for (int d = -50; d <= 50; ++d) {
      if (d < 0 && base < static_cast<unsigned __int128>(-d)) continue;
      magnitudes.push_back(d < 0 ? base - static_cast<unsigned __int128>(-d) : base + static_cast<unsigned __int128>(d));
    }
  }
  for (unsigned __int128 m : magnitudes) {
    const std::string digits = Decimal(m);
    for (const char* sign : {"", "+", "-"}) {
      const std::string token = std::string(sign) + digits;
      ASSERT_EQ(GetValueFromStr(token.c_str()), Reference(sign[0] == '-', digits)) << '"' << token << '"';
    }
  }
}

// On the line: the code saturates, so the entry is refused and nothing stored.
TEST_F(SerialBoardTest, ANegativeCodeNear2To64IsRefused) {
  const auto before = storetest::EntriesOldestFirst(board->eeprom().contents());
  EXPECT_EQ(exchange("SetLogEntry -18446744073709551576 1"), std::vector<std::string>{"NoAck"});
  EXPECT_EQ(storetest::EntriesOldestFirst(board->eeprom().contents()).size(), before.size());
}
