// The chip image on the emulated Cortex-M0: the image the chip build made
// starts on the same board models, prints its banner and answers.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "serial_console.h"

namespace {
const bool kEmulated = [] {
  boardtest::SetBoardOptions(sim::BoardOptions{boardtest::BuiltChipImage()});
  return true;
}();
}  // namespace

TEST_F(SerialBoardTest, EmulatedImageStartsAndAnswers) {
  ASSERT_NE(board->emulatedCore(), nullptr);
  const auto reply = exchange("GetSwVer");
  for (const auto& l : reply) std::printf("%s\n", l.c_str());
  EXPECT_FALSE(reply.empty());
}
