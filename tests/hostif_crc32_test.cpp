// CRC-32/MPEG-2 of the identification block, computed four bits at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hostif/Crc32.h"
#include "register_window.h"

namespace {
struct CrcCase {
  const char* text;
  uint32_t crc;
};
}  // namespace

TEST(Crc32Mpeg2, KnownValues) {
  // Check value of the catalogue, and values from an independent bitwise reckoning.
  const CrcCase cases[] = {
      {"123456789", 0x0376E6E7u},
      {"a", 0xE66C6494u},
      {"\xFF", 0xFFFFFF00u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculateCrc32(reinterpret_cast<const uint8_t*>(c.text), uint32_t(std::strlen(c.text))), c.crc) << c.text;
  }
}

TEST(Crc32Mpeg2, TableEntriesAreFourPolynomialStepsOfTheirNibble) {
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t r = i << 28;
    for (int k = 0; k < 4; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    EXPECT_EQ(ccitt32_table[i], r) << i;
  }
}

TEST(Crc32Mpeg2, AppendingTheCrcBigEndianGivesZero) {
  // No final exclusive-or: a block followed by its own CRC leaves a zero register.
  uint8_t block[27] = {};
  const std::vector<uint8_t> counted = DocumentedIdBlock();
  ASSERT_EQ(counted.size(), 23u);
  std::copy(counted.begin(), counted.end(), block);
  const uint32_t crc = calculateCrc32(block, 23);
  block[23] = uint8_t(crc >> 24);
  block[24] = uint8_t(crc >> 16);
  block[25] = uint8_t(crc >> 8);
  block[26] = uint8_t(crc);
  EXPECT_EQ(calculateCrc32(block, 27), 0u);
}
