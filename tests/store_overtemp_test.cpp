// The two-copy over-temperature total: its limit, its readout, and a power
// loss at every byte of an update.
#include <gtest/gtest.h>

#include "core/Tick.h"
#include "devices/eeprom_24c02.h"
#include "serial_console.h"
#include "store/EELogLayout.h"
#include "store_scenario.h"

namespace {

storetest::Image WithTotal(uint16_t minutes, uint8_t select) {
  storetest::Image img = storetest::FormattedImage();
  img[0x05] = select;
  const int at = select != 0 ? 0x08 : 0x06;
  img[at] = static_cast<uint8_t>(minutes >> 8);
  img[at + 1] = static_cast<uint8_t>(minutes);
  img[select != 0 ? 0x06 : 0x08] = 0x5A;  // the other copy holds stale bytes
  return img;
}

uint16_t CurrentTotal(const storetest::Image& img) {
  const int at = img[0x05] != 0 ? 0x08 : 0x06;
  return static_cast<uint16_t>((img[at] << 8) | img[at + 1]);
}

class OverTempTest : public SerialBoardTest {};

TEST_F(OverTempTest, TotalGrowsInTheOtherCopyAndStopsBelow65000) {
  struct Case {
    uint16_t start;
    uint8_t select;
    uint16_t add;
    uint16_t after;
  };
  const Case cases[] = {
      {0, 0, 5, 5},           {100, 1, 5, 105},     {64994, 0, 5, 64999}, {64995, 1, 5, 64995},
      {64999, 0, 1, 64999},   {65535, 0, 5, 65535},  // a stored value beyond the limit does not wrap round
      {1000, 0, 65000, 1000},
  };
  for (const Case& c : cases) {
    board->eeprom().setContents(WithTotal(c.start, c.select));
    uint8_t r = 9;
    board->callOnChip([&] { r = WriteOverTempTimer(c.add); });
    EXPECT_EQ(r, 0u) << c.start << "+" << c.add;
    const auto& img = board->eeprom().contents();
    EXPECT_EQ(CurrentTotal(img), c.after) << c.start << "+" << c.add;
    const bool moved = c.after != c.start;
    EXPECT_EQ(img[0x05] != 0, moved ? c.select == 0 : c.select != 0) << c.start << "+" << c.add;
    const auto lines = exchange("GetOverTempTime");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "OverTempTime " + std::to_string(c.after));
  }
}

TEST_F(OverTempTest, ReadoutWithoutTheStoreSaysNoAck) {
  board->eepromPins().setPresent(false);
  EXPECT_EQ(exchange("GetOverTempTime"), std::vector<std::string>{"NoAck"});
  uint8_t r = 0;
  board->callOnChip([&] { r = WriteOverTempTimer(5); });
  EXPECT_NE(r, 0u);
}

TEST_F(OverTempTest, RefusedCopyByteLeavesTheOldTotalInForce) {
  board->eeprom().setContents(WithTotal(300, 0));
  // Transactions: selector read, copy read, copy write: its low byte (byte 3) refused.
  board->eepromPins().failAckAt(3, 1, 2);
  uint8_t r = 0;
  board->callOnChip([&] { r = WriteOverTempTimer(5); });
  EXPECT_NE(r, 0u);
  EXPECT_EQ(board->eeprom().contents()[0x05], 0) << "the selector stays on the complete copy";
  EXPECT_EQ(CurrentTotal(board->eeprom().contents()), 300);
}

// Power lost at each byte the update writes (copy high, copy low, selector):
// after the restart the total is the old one or the new one, never another.
TEST(OverTempPowerLoss, OldOrNewTotalAtEveryByte) {
  for (uint8_t select : {0, 1}) {
    for (int byte = 0; byte < 3; ++byte) {
      boardtest::CheckedBoard board;
      board.eeprom().setContents(WithTotal(0x1234, select));
      ASSERT_TRUE(storetest::RunUntilStarted(board));
      board.runFor(50 * sim::kMilli);
      board.eeprom().injectPowerLossAtWriteByte(byte);
      OvertempTimerActive = 1;
      OvertempTimer = 5;  // five minutes counted: the periodic task adds them
      ASSERT_TRUE(board.runUntil([&] { return board.restartCount() == 1; }, 2 * sim::kSecond))
          << "select " << int(select) << " byte " << byte;
      ASSERT_TRUE(storetest::RunUntilStarted(board));
      const uint16_t total = CurrentTotal(board.eeprom().contents());
      EXPECT_TRUE(total == 0x1234 || total == 0x1234 + 5)
          << "select " << int(select) << " byte " << byte << ": total " << total;
      if (byte < 2) {
        EXPECT_EQ(total, 0x1234) << "the selector was not reached";
      }
      // The store goes on counting from there.
      uint8_t r = 9;
      board.callOnChip([&] { r = WriteOverTempTimer(5); });
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(CurrentTotal(board.eeprom().contents()), total + 5);
    }
  }
}

TEST_F(OverTempTest, PeriodicTasksAddFiveMinutesAndLogTheEndOfTheEpisode) {
  board->eeprom().setContents(WithTotal(10, 0));
  OvertempTimerActive = 1;
  OvertempTimer = 4;
  runMs(100);
  EXPECT_EQ(CurrentTotal(board->eeprom().contents()), 10) << "four minutes are not yet added";
  OvertempTimer = 5;
  runMs(100);
  EXPECT_EQ(CurrentTotal(board->eeprom().contents()), 15);
  EXPECT_EQ(OvertempTimer, 0u);

  OvertempTimerActive = 0;
  OvertempTimer = 3;  // minutes not yet added when the temperature came back
  NormalTempTimerActive = 1;
  NormalTempTimer = 5;
  const size_t before = storetest::EntriesOldestFirst(board->eeprom().contents()).size();
  runMs(200);
  const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries.back().code, 7);
  EXPECT_EQ(entries.back().value, 0);
  EXPECT_EQ(OvertempTimer, 0u) << "the pending minutes are dropped";
  EXPECT_EQ(NormalTempTimerActive, 0u);
  runMs(200);
  EXPECT_EQ(storetest::EntriesOldestFirst(board->eeprom().contents()).size(), before + 1) << "logged once";
}

}  // namespace
