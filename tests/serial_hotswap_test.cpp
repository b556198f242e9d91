// The hot-swap controller as the firmware uses it: the boot information at
// every start, and the serial commands "SetHotSwapVal"/"p",
// "GetHotSwapVal"/"r" and "e" with the controller present, absent and not
// acknowledging, in their exact text.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/main_wdg.h"
#include "devices/hotswap_controller.h"
#include "hostif/I2C.h"
#include "serial_console.h"
#include "store_scenario.h"

using sim::kMilli;
using sim::kSecond;
using Lines = std::vector<std::string>;

namespace {
const std::string kMapHeader = "    0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F";

// The register table as "e" prints it, each value from `value` (-1: no answer).
Lines ExpectedMap(const std::function<int(int)>& value) {
  Lines lines = {"", "", kMapHeader};
  for (int row = 0; row < 0x50; row += 16) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X ", static_cast<unsigned>(row));
    std::string line = text;
    for (int r = row; r < row + 16; ++r) {
      const int v = value(r);
      if (v < 0) {
        line += "-- ";
      } else {
        std::snprintf(text, sizeof text, "%02X ", static_cast<unsigned>(v & 0xFF));
        line += text;
      }
    }
    lines.push_back(line);
  }
  return lines;
}
}  // namespace

TEST(HotSwapBootInformation, ReadAtStartIntoTheWindowAndTheLog) {
  struct Case {
    int status;  // register 0x1E; -1: controller absent
    uint8_t resetCause;
    int logValue;  // event 1 with this value before the start entry; 0: none
  };
  const Case cases[] = {{0x07, 0x41, 2}, {0x06, 0x42, 3}, {0x04, 0x40, 4}, {0xFC, 0x40, 4},
                        {0x08, 0x00, 0}, {0x00, 0x00, 0}, {-1, 0x00, 0}};
  for (const Case& c : cases) {
    boardtest::CheckedBoard board;  // a fresh board and store per case
    if (c.status < 0) board.hotSwapPins().setPresent(false);
    else board.hotSwap().setStatus(static_cast<uint8_t>(c.status));
    ASSERT_TRUE(boardtest::WaitUntilStarted(board));
    EXPECT_EQ(GetVirtualEEPromData(RegResetCause), c.resetCause) << "0x1E = " << c.status;
    const auto entries = storetest::EntriesOldestFirst(board.eeprom().contents());
    ASSERT_EQ(entries.size(), c.logValue != 0 ? 2u : 1u) << "0x1E = " << c.status;
    if (c.logValue != 0) {
      EXPECT_EQ(entries[0].code, 1);
      EXPECT_EQ(entries[0].value, c.logValue);
    }
    EXPECT_EQ(entries.back().code, 1);  // the start itself
    EXPECT_EQ(entries.back().value, 1);
    EXPECT_EQ(board.hotSwap().reg(0x1E), c.status < 0 ? 0 : c.status) << "the firmware never writes 0x1E";
  }
}

TEST_F(SerialBoardTest, CommandsWithTheControllerPresent) {
  EXPECT_EQ(exchange("r"), (Lines{"Read (0x20) : 0x0 ", "Read (0x31) : 0x0 "}));
  EXPECT_EQ(exchange("SetHotSwapVal"), Lines{"done"});
  EXPECT_EQ(board->hotSwap().reg(0x20), 0xDF);
  EXPECT_EQ(board->hotSwap().reg(0x31), 0x16);
  EXPECT_EQ(exchange("p"), Lines{"done"});
  const Lines readBack = {"Read (0x20) : 0xDF ", "Read (0x31) : 0x16 "};
  EXPECT_EQ(exchange("GetHotSwapVal"), readBack);
  EXPECT_EQ(exchange("r"), readBack);
  EXPECT_EQ(exchange("e", 500 * kMilli),
            ExpectedMap([&](int r) { return board->hotSwap().reg(static_cast<uint8_t>(r)); }));
  EXPECT_TRUE(storetest::Violations(*board).empty());
}

TEST_F(SerialBoardTest, CommandsWithTheControllerAbsent) {
  board->hotSwapPins().setPresent(false);
  EXPECT_EQ(exchange("SetHotSwapVal"), Lines{"Nack:"});
  EXPECT_EQ(exchange("p"), Lines{"Nack:"});
  const Lines noAnswer = {"Read (0x20) : NoAck", "", "Read (0x31) : NoAck", ""};
  EXPECT_EQ(exchange("GetHotSwapVal"), noAnswer);
  EXPECT_EQ(exchange("r"), noAnswer);
  EXPECT_EQ(exchange("e", 500 * kMilli), ExpectedMap([](int) { return -1; }));
}

TEST_F(SerialBoardTest, ProgrammingStopsAtTheFirstRefusedWrite) {
  // The first write (0x20) is acknowledged, the second (0x31) is not.
  board->hotSwapPins().failAckAt(0, 1, 1);
  EXPECT_EQ(exchange("p"), Lines{"Nack:"});
  EXPECT_EQ(board->hotSwap().reg(0x20), 0xDF);
  EXPECT_EQ(board->hotSwap().reg(0x31), 0x00);
  // A register that does not answer does not stop the table.
  board->hotSwapPins().failAckAt(0, 1, 0x1E);
  const Lines map = exchange("e", 500 * kMilli);
  EXPECT_EQ(map, ExpectedMap([&](int r) { return r == 0x1E ? -1 : board->hotSwap().reg(static_cast<uint8_t>(r)); }));
}

TEST_F(SerialBoardTest, SetResetWithTheControllerNotAcknowledging) {
  board->hotSwapPins().setPresent(false);
  const Lines key = exchange("GetResetKey");
  ASSERT_EQ(key.size(), 1u);
  const std::string number = key[0].substr(key[0].find(' ') + 1);
  EXPECT_EQ(exchange("SetReset " + number), (Lines{"do Reset!", "NoAck"}));
  EXPECT_EQ(board->eeprom().contents()[0xFF], 59);  // stored before the request
  // The key stays valid for a retry, and the controller back on the bus takes it.
  board->hotSwapPins().setPresent(true);
  terminal().typeLine("SetReset " + number);
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 1; }, 2 * kSecond));
  EXPECT_EQ(board->hotSwap().resetRequests(), 1);
}

TEST_F(BoardTest, EveryInitAllReadsTheBootInformationAgain) {
  board->hotSwap().setStatus(0x01);
  ASSERT_TRUE(boardtest::WaitUntilStarted(*board));
  const auto before = storetest::EntriesOldestFirst(board->eeprom().contents());
  SetVirtualEEPromData(RegResetCause, 0x24);  // as a host reboot leaves it
  board->callOnChip([] { InitAll(); });
  EXPECT_EQ(GetVirtualEEPromData(RegResetCause), 0x41);
  const auto after = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_EQ(after.size(), before.size() + 1) << "the boot information again, no restart entry";
  EXPECT_EQ(after.back().code, 1);
  EXPECT_EQ(after.back().value, 2);
}
