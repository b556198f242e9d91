// The event log through the serial commands and as stored in the EEPROM.
#include <gtest/gtest.h>

#include "devices/eeprom_24c02.h"
#include "devices/real_time_clock.h"
#include "serial_console.h"
#include "store/EELogLayout.h"
#include "store_scenario.h"

using storetest::EntriesOldestFirst;
using storetest::EntryInSlot;

namespace {

class EventLogTest : public SerialBoardTest {
 protected:
  // An empty log, and the clock at the start of 09:26:53 on 14 March.
  void formatStore() {
    uint8_t r = 9;
    board->callOnChip([&] { r = CheckLogEEPromEmpty(1); });
    ASSERT_EQ(r, 0u);
    sim::CalendarTime t;
    ASSERT_TRUE(sim::CalendarTime::parse("2025-03-14 09:26:53", &t));
    board->rtc().setTime(t);
  }
  const storetest::Image& image() { return board->eeprom().contents(); }
};

TEST_F(EventLogTest, ReadoutOfAFreshStoreThenLiveAnnouncements) {
  formatStore();
  EXPECT_EQ(exchange("ShowLogEntries", 300 * sim::kMilli), std::vector<std::string>{"LogEntries"});
  const auto lines = exchange("SetLogEntry 32 127", 200 * sim::kMilli);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Ack");
  EXPECT_EQ(lines[1], "LogEntries+ 14 3 9 26 53 32 127");
  const auto e = EntryInSlot(image(), 0);
  EXPECT_EQ(e.code, 32);
  EXPECT_EQ(e.value, 127);
  EXPECT_EQ(e.day, 14);
  EXPECT_EQ(e.month, 3);
  EXPECT_EQ(e.hour, 9);
  EXPECT_EQ(e.minute, 26);
  EXPECT_EQ(e.second, 53);
  EXPECT_EQ(image()[0x04], 1);
}

TEST_F(EventLogTest, SetLogEntryTakesCodes32To63AndValuesUpTo127) {
  formatStore();
  struct Case {
    const char* line;
    bool accepted;
  };
  const Case cases[] = {{"SetLogEntry 32 127", true}, {"SetLogEntry 31 0", false}, {"SetLogEntry 40 128", false},
                        {"SetLogEntry 63 0", true},   {"SetLogEntry 64 1", false}, {"SetLogEntry 0 0", false}};
  size_t stored = 0;
  for (const Case& c : cases) {
    const auto lines = exchange(c.line, 150 * sim::kMilli);
    ASSERT_FALSE(lines.empty()) << c.line;
    EXPECT_EQ(lines[0], c.accepted ? "Ack" : "NoAck") << c.line;
    if (c.accepted) ++stored;
    EXPECT_EQ(EntriesOldestFirst(image()).size(), stored) << c.line;
  }
  const auto entries = EntriesOldestFirst(image());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].code, 63);
  EXPECT_EQ(entries[1].value, 0);
}

TEST_F(EventLogTest, FortyFirstEntryOverwritesSlotZeroAndEveryEntryHasEvenParity) {
  formatStore();
  for (int i = 0; i < 41; ++i) {
    board->callOnChip([i] { CreateLogEntry(static_cast<uint16_t>(32 + i % 32), static_cast<uint16_t>(i)); });
  }
  EXPECT_EQ(image()[0x04], 1);
  EXPECT_EQ(EntryInSlot(image(), 0).value, 40) << "the 41st entry";
  EXPECT_EQ(EntryInSlot(image(), 1).value, 1);
  for (int slot = 0; slot < 40; ++slot) {
    EXPECT_EQ(EntryInSlot(image(), slot).onesInAll40Bits % 2, 0) << "slot " << slot;
  }
  const auto lines = exchange("ShowLogEntries", 500 * sim::kMilli);
  ASSERT_EQ(lines.size(), 1u);
  // Oldest first: slot 1 (the second entry) ... slot 0 (the 41st), comma separated.
  ASSERT_EQ(lines[0].rfind("LogEntries ", 0), 0u) << lines[0];
  std::vector<std::string> items;
  std::string rest = lines[0].substr(11);
  for (size_t at; (at = rest.find(',')) != std::string::npos; rest = rest.substr(at + 1))
    items.push_back(rest.substr(0, at));
  items.push_back(rest);
  ASSERT_EQ(items.size(), 40u);
  for (int n = 0; n < 40; ++n) {
    int f[7];
    ASSERT_EQ(std::sscanf(items[n].c_str(), "%d %d %d %d %d %d %d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]), 7)
        << items[n];
    const int i = n + 1;  // entry number, 0-based
    EXPECT_EQ(f[5], 32 + i % 32) << items[n];
    EXPECT_EQ(f[6], i) << items[n];
  }
}

TEST_F(EventLogTest, IndexBeyondTheRingSelectsItsSlotModulo40) {
  formatStore();
  for (uint8_t index : {45, 255, 39}) {
    board->eeprom().setByte(0x04, index);
    board->callOnChip([] { CreateLogEntry(34, 9); });
    const int slot = index % 40;
    EXPECT_EQ(EntryInSlot(image(), slot).code, 34) << "index " << int(index);
    EXPECT_EQ(image()[0x04], (index + 1) % 40) << "index " << int(index);
    EXPECT_EQ(image()[0x0F], 0x00) << "nothing outside the log area";
    EXPECT_EQ(image()[0xD8], 0xFF) << "nothing outside the log area";
  }
}

TEST_F(EventLogTest, ValueIsCutToSevenBitsButAnnouncedAsPassed) {
  formatStore();
  exchange("ShowLogEntries", 300 * sim::kMilli);
  terminal().clearReceived();
  board->callOnChip([] { CreateLogEntry(2, 200); });
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1));
  EXPECT_EQ(terminal().lines()[0].text, "LogEntries+ 14 3 9 26 53 2 200");
  EXPECT_EQ(EntryInSlot(image(), 0).value, 72);
  EXPECT_EQ(EntryInSlot(image(), 0).code, 2);
  const auto lines = exchange("ShowLogEntries", 300 * sim::kMilli);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "LogEntries 14 3 9 26 53 2 72");
}

TEST_F(EventLogTest, ReadoutShowsGarbageSlotsAsEntriesAndChangesNothing) {
  formatStore();
  storetest::Image img = image();
  storetest::PutEntry(img, 0, 7, 1, 31, 12, 23, 59, 59);
  // A slot of garbage: its hour field is not 31, so it counts as an entry.
  const uint8_t junk[5] = {0xA5, 0x5A, 0xC3, 0xFE, 0x81};
  for (int i = 0; i < 5; ++i) img[0x10 + 5 * 2 + i] = junk[i];
  img[0x04] = 0;
  board->eeprom().setContents(img);
  const auto lines = exchange("ShowLogEntries", 300 * sim::kMilli);
  ASSERT_EQ(lines.size(), 1u);
  const auto g = EntryInSlot(img, 2);
  char expected[120];
  std::snprintf(expected, sizeof expected, "LogEntries 31 12 23 59 59 7 1,%d %d %d %d %d %d %d", g.day, g.month, g.hour,
                g.minute, g.second, g.code, g.value);
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(image(), img) << "the readout writes nothing";
}

TEST_F(EventLogTest, FailedSlotReadRepeatsThePreviousSlot) {
  formatStore();
  storetest::Image img = image();
  storetest::PutEntry(img, 0, 35, 3, 2, 2, 2, 2, 2);
  img[0x04] = 0;
  board->eeprom().setContents(img);
  // Transaction 0 reads the index, 1 slot 0, 2 slot 1: its read address gets no acknowledge.
  board->eepromPins().failAckAt(2, 1, 2);
  const auto lines = exchange("ShowLogEntries", 300 * sim::kMilli);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "LogEntries 2 2 2 2 2 35 3,2 2 2 2 2 35 3");
}

}  // namespace
