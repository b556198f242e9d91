// The number syntax gives the same value on both machines for every token:
// the table of support/number_tokens.h through the chip image's own
// GetValueFromStr (build/chip/supervisor.elf on an emulated Cortex-M0, the
// token in its RAM) and through the host build's, compared token by token.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chip_image_fixture.h"
#include "mcu/chip.h"
#include "number_tokens.h"
#include "serial/Protocol.h"

namespace {

class ChipNumberSyntax : public ChipImageTest {
 protected:
  void SetUp() override {
    ChipImageTest::SetUp();
    if (HasFatalFailure()) return;
    parse = image->symbol("GetValueFromStr(char const*)");
  }

  // The chip image's value for the token, or the emulation's complaint.
  uint32_t OnChip(const std::string& token) {
    if (token.size() + 1 > chipimage::ChipImage::kScratchSize)
      throw chipimage::Fault("token too long for the scratch RAM");
    image->write(image->scratch(), token.c_str(), token.size() + 1);
    return image->call(parse, {image->scratch()}, 100000).r0;
  }

  void Compare(const std::vector<numbertokens::Case>& cases) {
    for (const numbertokens::Case& c : cases) {
      const uint32_t host = GetValueFromStr(c.token);
      uint32_t chipValue = 0;
      try {
        chipValue = OnChip(c.token);
      } catch (const chipimage::Fault& e) {
        ADD_FAILURE() << '"' << c.token << "\": " << e.what();
        continue;
      }
      EXPECT_EQ(chipValue, host) << '"' << c.token << '"';
    }
  }

  uint32_t parse = 0;
};

TEST_F(ChipNumberSyntax, FixedTokensReadAlikeOnTheChipImage) { Compare(numbertokens::FixedCases()); }

TEST_F(ChipNumberSyntax, BoundaryTokensReadAlikeOnTheChipImage) {
  std::vector<std::string> storage;
  Compare(numbertokens::BoundaryCases(storage));
}

}  // namespace
