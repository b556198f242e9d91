// The number syntax's table of tokens, shared by the test on the host build
// and the one that runs the same tokens through the chip image: fixed tokens
// with their values, and boundary tokens around 2^32 and 2^64 with a
// reference that reads the magnitude with wide arithmetic.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace numbertokens {

constexpr uint32_t kMax = 4294967295u;

struct Case {
  const char* token;
  uint32_t value;
};

// A magnitude beyond 32 bits gives 4294967295 whatever its sign, a minus
// negates modulo 2^32; a lower-case 'x' after the decimal part switches to
// up to 8 hexadecimal characters.
inline const std::vector<Case>& FixedCases() {
  static const std::vector<Case> cases = {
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
      {"0x", 0u},
      {"1xFFFFFFFFF", kMax},  // nine hexadecimal characters: the first eight count
      {"12xg", 0u},           // a non-digit counts as 0
      {"7x1z2", 0x102u},
      {"", 0u},
  };
  return cases;
}

// Reference for a sign and a string of decimal digits.
inline uint32_t Reference(bool negative, const std::string& digits) {
  unsigned __int128 magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > kMax) return kMax;  // beyond 32 bits, whatever follows
  }
  const uint32_t m = static_cast<uint32_t>(magnitude);
  return negative ? 0u - m : m;
}

inline std::string Decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// Unsigned, "+" and "-" tokens of the magnitudes within 50 of 0, 2^32,
// 2^64 - 2^32, 2^64 and 10 * 2^64, with the reference's value.
inline std::vector<Case> BoundaryCases(std::vector<std::string>& storage) {
  const unsigned __int128 two32 = static_cast<unsigned __int128>(1) << 32;
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  std::vector<std::pair<std::string, uint32_t>> made;
  for (unsigned __int128 base : {static_cast<unsigned __int128>(0), two32, two64 - two32, two64, two64 * 10}) {
    for (int d = -50; d <= 50; ++d) {
      if (d < 0 && base < static_cast<unsigned __int128>(-d)) continue;
      const unsigned __int128 m =
          d < 0 ? base - static_cast<unsigned __int128>(-d) : base + static_cast<unsigned __int128>(d);
      const std::string digits = Decimal(m);
      for (const char* sign : {"", "+", "-"})
        made.emplace_back(std::string(sign) + digits, Reference(sign[0] == '-', digits));
    }
  }
  storage.clear();
  storage.reserve(made.size());
  std::vector<Case> cases;
  for (const auto& [token, value] : made) {
    storage.push_back(token);
    cases.push_back({storage.back().c_str(), value});
  }
  return cases;
}

}  // namespace numbertokens
