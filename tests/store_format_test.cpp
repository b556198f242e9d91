// The store's header check and formatting at start, and the restart reason
// evaluated, cleared and logged at the first start.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "core/IWDG.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "devices/eeprom_24c02.h"
#include "store/EELogLayout.h"
#include "store/RestartReason.h"
#include "store_scenario.h"

using storetest::EntriesOldestFirst;
using storetest::FormattedImage;
using storetest::Image;
using storetest::UsedStore;

namespace {

TEST_F(BoardTest, BlankStoreIsFormattedAtFirstStartAndLogsThePlainStart) {
  board->recordPin("PC0");
  board->recordPin("PC1");
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  Image expected = FormattedImage();
  const Image& got = board->eeprom().contents();
  // The start entry (1, 1) went to slot 0 and the restart byte was cleared.
  const auto entries = EntriesOldestFirst(got);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, 1);
  EXPECT_EQ(entries[0].value, 1);
  EXPECT_EQ(got[0x04], 1);
  EXPECT_EQ(got[0xFF], 0);
  EXPECT_EQ(EEDebugInfo, 0xFFu) << "the erased restart byte was read";
  expected[0x04] = 1;
  expected[0xFF] = 0;
  for (int i = 0; i < 5; ++i) expected[0x10 + i] = got[0x10 + i];
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(storetest::Violations(*board).empty()) << storetest::Violations(*board).front();

  // The format is one run of 256 byte writes on bus 1: measure it on the clock line.
  // Each byte write ends with its 5 ms pause: the format is the first run
  // of 256 transactions separated by such pauses, from its first START to
  // the end of its last pause.
  const auto events = storetest::DecodeBus(board->pinHistory("PC0"), board->pinHistory("PC1"));
  std::vector<std::pair<sim::Nanos, sim::Nanos>> writes;  // START, STOP of each 3-byte write
  sim::Nanos start = 0;
  int bytes = 0;
  for (const auto& e : events) {
    if (e.kind == storetest::BusEvent::Start) {
      start = e.time;
      bytes = 0;
    }
    if (e.kind == storetest::BusEvent::Byte) ++bytes;
    if (e.kind == storetest::BusEvent::Stop && bytes == 3) writes.push_back({start, e.time});
  }
  ASSERT_GE(writes.size(), 256u + 5u) << "format and the start entry's slot";
  for (size_t i = 1; i < 256; ++i) ASSERT_LT(writes[i].first - writes[i - 1].second, 7 * sim::kMilli) << i;
  const double seconds = static_cast<double>(writes[256].first - writes[0].first) / 1e9;
  std::printf("format of a blank store: %.3f s of board time\n", seconds);
  EXPECT_GT(seconds, 1.3);
  EXPECT_LT(seconds, 1.7);
}

TEST(StoreHeader, ValidityByVersionAndErasedBytes) {
  struct Case {
    uint8_t major, minor;
    int erasedHeaderBytes;  // extra 0xFF among bytes 2..15
    bool valid;
  };
  const Case cases[] = {
      {1, 27, 0, true},  {1, 21, 0, true},   {2, 0, 0, true},      {1, 20, 0, false},
      {1, 0, 0, false},  {0, 99, 0, true},   {0xFF, 27, 0, false}, {1, 0xFF, 0, false},
      {1, 27, 12, true}, {1, 27, 13, false}, {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    uint8_t header[16] = {};
    header[0] = c.major;
    header[1] = c.minor;
    for (int i = 0; i < c.erasedHeaderBytes; ++i) header[2 + i] = 0xFF;
    EXPECT_EQ(EEHeaderValid(header), c.valid)
        << int(c.major) << "." << int(c.minor) << " with " << c.erasedHeaderBytes << " more 0xFF";
  }
}

TEST(StoreBoot, VersionsAndErasedHeaderDecideTheReformat) {
  struct Case {
    const char* what;
    Image image;
    bool kept;
  };
  Image thirteenFF = UsedStore(1, 27);
  for (int i = 5; i < 16; ++i) thirteenFF[i] = 0xFF;  // 11 here, plus 2 and 3 below: 13
  thirteenFF[2] = 0xFF;
  thirteenFF[3] = 0xFF;
  const Case cases[] = {
      {"1.20", UsedStore(1, 20), false},
      {"1.21", UsedStore(1, 21), true},
      {"2.0", UsedStore(2, 0), true},
      {"13 bytes of 0xFF in the header", thirteenFF, false},
  };
  for (const Case& c : cases) {
    boardtest::CheckedBoard board;
    board.eeprom().setContents(c.image);
    ASSERT_TRUE(storetest::RunUntilStarted(board)) << c.what;
    const Image& got = board.eeprom().contents();
    if (c.kept) {
      EXPECT_EQ(got[0], c.image[0]) << c.what;
      EXPECT_EQ(got[2], 3) << c.what << ": watchdog settings kept";
      const auto entries = EntriesOldestFirst(got);
      ASSERT_EQ(entries.size(), 2u) << c.what;
      EXPECT_EQ(entries[0].code, 40) << c.what << ": the old entry is still there";
      EXPECT_EQ(entries[1].code, 1) << c.what;
    } else {
      EXPECT_EQ(got[0], 1) << c.what;
      EXPECT_EQ(got[1], 27) << c.what;
      EXPECT_EQ(got[2], 1) << c.what;
      EXPECT_EQ(got[3], 120) << c.what;
      const auto entries = EntriesOldestFirst(got);
      ASSERT_EQ(entries.size(), 1u) << c.what << ": the log was erased";
      EXPECT_EQ(entries[0].code, 1) << c.what;
      EXPECT_EQ(entries[0].value, 1) << c.what << ": the erased restart byte logs a plain start";
    }
    EXPECT_TRUE(storetest::Violations(board).empty()) << c.what;
  }
}

TEST_F(BoardTest, ForcedFormatErasesAValidStore) {
  board->eeprom().setContents(UsedStore(1, 27));
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  uint8_t result = 9;
  board->callOnChip([&] { result = CheckLogEEPromEmpty(1); });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(board->eeprom().contents(), FormattedImage());
  board->callOnChip([&] { result = CheckLogEEPromEmpty(0); });
  EXPECT_EQ(result, 1u) << "the fresh image passes the check";
}

// Restart-reason table of the first start: watchdog flag and stored byte.
TEST(StoreBoot, RestartReasonIsReadClearedAndLoggedByTheTable) {
  struct Case {
    bool watchdog;
    uint8_t stored;
    int code;  // -1: no entry
    int value;
  };
  const Case cases[] = {
      {true, kRestartHostWatchdogTest, -1, 0},
      {true, kRestartNone, kLogSupervisor, kSupervisorWatchdogReset},
      {true, kRestartServiceReset, kLogSupervisor, kSupervisorWatchdogReset},
      {true, 255, kLogSupervisor, kSupervisorWatchdogReset},  // a byte no restart writes
      {false, kRestartServiceReset, kLogStart, kStartServiceReset},
      {false, kRestartHostPowerCycle, kLogStart, kStartHostPowerCycle},
      {false, kRestartBootloader, -1, 0},
      {false, kRestartHostReset, -1, 0},
      {false, kRestartNone, kLogStart, kStartPowerOn},
      {false, kRestartLedTimerSetup, kLogStart, kStartPowerOn},
      {false, kRestartHostWatchdogTest, kLogStart, kStartPowerOn},
      {false, 200, kLogStart, kStartPowerOn},
  };
  for (const Case& c : cases) {
    boardtest::CheckedBoard board;
    ASSERT_TRUE(storetest::RunUntilStarted(board));
    board.runFor(100 * sim::kMilli);
    board.eeprom().setByte(0xFF, c.stored);
    const size_t before = EntriesOldestFirst(board.eeprom().contents()).size();
    if (c.watchdog) {
      IWDGRefreshTimer = kTimerStopped;  // the loop stops feeding the watchdog
      ASSERT_TRUE(board.runUntil([&] { return board.restartCount() == 1; }, 10 * sim::kSecond));
    } else {
      board.powerCycle();
    }
    ASSERT_TRUE(storetest::RunUntilStarted(board));
    board.runFor(100 * sim::kMilli);
    EXPECT_EQ(IWDGResetDetected, c.watchdog ? 1u : 0u);
    EXPECT_EQ(EEDebugInfo, c.stored);
    EXPECT_EQ(board.eeprom().byteAt(0xFF), 0) << "cleared after reading";
    const auto entries = EntriesOldestFirst(board.eeprom().contents());
    const std::string row = std::string(c.watchdog ? "watchdog" : "power-on") + " byte " + std::to_string(c.stored);
    if (c.code < 0) {
      EXPECT_EQ(entries.size(), before) << row << ": nothing logged";
    } else {
      ASSERT_EQ(entries.size(), before + 1) << row;
      EXPECT_EQ(entries.back().code, c.code) << row;
      EXPECT_EQ(entries.back().value, c.value) << row;
    }
    EXPECT_TRUE(storetest::Violations(board).empty()) << row;
  }
}

TEST(StoreBoot, RandomImagesAndAnAbsentStoreLeaveItUsable) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int round = 0; round < 4; ++round) {
    boardtest::CheckedBoard board;
    Image img;
    for (auto& b : img) b = next();
    if (round == 1) img[4] = 255;  // an index beyond the ring
    if (round == 2) {
      img[0] = 1;
      img[1] = 27;
    }  // a valid header over garbage
    if (round == 3) board.eepromPins().setPresent(false);
    board.eeprom().setContents(img);
    ASSERT_TRUE(storetest::RunUntilStarted(board)) << "round " << round;
    board.runFor(200 * sim::kMilli);
    EXPECT_EQ(board.restartCount(), 0) << "round " << round;
    if (round == 3) {
      EXPECT_EQ(board.eeprom().contents(), img) << "nothing reached an absent store";
      board.eepromPins().setPresent(true);
    }
    // Whatever it found, the store takes a new entry where its index says.
    const uint8_t index = board.eeprom().byteAt(4);
    board.callOnChip([] { CreateLogEntry(33, 5); });
    const auto e = storetest::EntryInSlot(board.eeprom().contents(), index % 40);
    EXPECT_EQ(e.code, 33) << "round " << round;
    EXPECT_EQ(e.value, 5) << "round " << round;
    EXPECT_EQ(board.eeprom().byteAt(4), (index + 1) % 40) << "round " << round;
    EXPECT_TRUE(storetest::Violations(board).empty()) << "round " << round;
  }
}

}  // namespace
