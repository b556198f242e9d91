// The time of day: the clock read over I2C1 in master use, its BCD decode,
// the software advance between reads, and a clock that does not answer.
#include <gtest/gtest.h>

#include "devices/host_processor.h"
#include "devices/real_time_clock.h"
#include "mcu/i2c.h"
#include "monitoring/RealTimeClock.h"
#include "serial_console.h"
#include "store/EELogLayout.h"
#include "store_scenario.h"

namespace {

struct Time6 {
  int year, month, day, hour, minute, second;
  bool operator==(const Time6& o) const {
    return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
           second == o.second;
  }
};
std::ostream& operator<<(std::ostream& os, const Time6& t) {
  return os << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":" << t.second;
}
Time6 Now() {
  return {TimeData[kTimeYear], TimeData[kTimeMonth],  TimeData[kTimeDay],
          TimeData[kTimeHour], TimeData[kTimeMinute], TimeData[kTimeSecond]};
}
void Set(const Time6& t) {
  TimeData[kTimeYear] = static_cast<uint8_t>(t.year);
  TimeData[kTimeMonth] = static_cast<uint8_t>(t.month);
  TimeData[kTimeDay] = static_cast<uint8_t>(t.day);
  TimeData[kTimeHour] = static_cast<uint8_t>(t.hour);
  TimeData[kTimeMinute] = static_cast<uint8_t>(t.minute);
  TimeData[kTimeSecond] = static_cast<uint8_t>(t.second);
}

TEST(TimeOfDay, SoftwareAdvanceRollsOverWithoutACalendar) {
  struct Case {
    Time6 from;
    uint8_t add;
    Time6 to;
  };
  const Case cases[] = {
      {{25, 12, 31, 23, 59, 59}, 1, {25, 13, 0, 0, 0, 0}},  // day 0, month 13, the year untouched
      {{25, 2, 14, 23, 59, 59}, 1, {25, 2, 15, 0, 0, 0}},
      {{25, 2, 14, 10, 20, 59}, 2, {25, 2, 14, 10, 21, 1}},
      {{25, 2, 14, 10, 59, 59}, 1, {25, 2, 14, 11, 0, 0}},  // the end of an hour within the day
      {{25, 2, 30, 10, 20, 58}, 1, {25, 2, 30, 10, 20, 59}},
      {{25, 2, 30, 10, 20, 0}, 60, {25, 2, 30, 10, 21, 0}},
      {{25, 4, 31, 23, 59, 30}, 45, {25, 5, 0, 0, 0, 15}},
      {{25, 6, 1, 12, 0, 85}, 1, {25, 6, 1, 12, 1, 26}},  // an undecodable second still rolls
  };
  for (const Case& c : cases) {
    Set(c.from);
    HandleClock(c.add);
    EXPECT_EQ(Now(), c.to) << c.from << " + " << int(c.add);
  }
}

class ClockReadTest : public SerialBoardTest {
 protected:
  void readClock() {
    board->callOnChip([] { ReadSystemClock(); });
  }
};

TEST_F(ClockReadTest, BcdRegistersDecodeNibbleByNibble) {
  struct Case {
    uint8_t regs[7];  // second, minute, hour, weekday, day, month, year
    Time6 expected;
  };
  const Case cases[] = {
      {{0x59, 0x59, 0x23, 0x05, 0x31, 0x12, 0x99}, {99, 12, 31, 23, 59, 59}},
      {{0x85, 0x07, 0x01, 0x00, 0x01, 0x01, 0x00}, {0, 1, 1, 1, 7, 85}},             // bit 7 of the seconds: 80 + 5
      {{0xFF, 0xFA, 0xAB, 0xFF, 0xCD, 0xEE, 0xFF}, {165, 154, 133, 111, 160, 165}},  // not BCD at all
  };
  for (const Case& c : cases) {
    for (uint8_t r = 0; r < 7; ++r) board->rtc().setRawRegister(r, c.regs[r]);
    readClock();
    EXPECT_EQ(Now(), c.expected);
  }
  // An entry stamped with such a time keeps every field to its width.
  uint8_t r = 9;
  board->callOnChip([&] { r = CheckLogEEPromEmpty(1); });
  ASSERT_EQ(r, 0u) << "the forced format of the store";
  board->callOnChip([] { CreateLogEntry(33, 1); });
  const auto e = storetest::EntryInSlot(board->eeprom().contents(), 0);
  EXPECT_EQ(e.code, 33);
  EXPECT_EQ(e.second, 165 & 0x3F);
  EXPECT_EQ(e.month, 154 & 0x0F);
  EXPECT_EQ(e.day, 133 & 0x1F);
  EXPECT_EQ(e.hour, 111 & 0x1F);
  EXPECT_EQ(board->eeprom().byteAt(0x04), 1);
  board->rtc().clearRawRegisters();
  sim::CalendarTime t;
  ASSERT_TRUE(sim::CalendarTime::parse("2031-07-04 18:05:09", &t));
  board->rtc().setTime(t);
  readClock();
  EXPECT_EQ(Now(), (Time6{31, 7, 4, 18, 5, 9}));
}

TEST_F(ClockReadTest, AbsentClockGivesOneRtcErrorPerReadAndTheHostWindowAnswersAgain) {
  const Time6 before = Now();
  board->rtc().setPresent(false);
  const sim::Nanos t0 = board->now();
  readClock();
  EXPECT_LT(board->now() - t0, 100 * sim::kMilli) << "a clock that does not acknowledge fails fast";
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1));
  EXPECT_EQ(terminal().lines().size(), 1u);
  EXPECT_EQ(terminal().lines()[0].text, "rtc-error");
  EXPECT_EQ(Now(), before) << "the software time stays";
  // The host's register window answers again after the read.
  const auto r = board->host().writeRead(0x28, {0x80}, 1);
  EXPECT_TRUE(r.ok());
  // Two failed attempts and a third that answers: no message.
  board->rtc().setPresent(true);
  board->rtc().failNextTransactions(2);
  terminal().clearReceived();
  readClock();
  runMs(50);
  EXPECT_TRUE(terminal().lines().empty());
  EXPECT_EQ(TimeData[kTimeYear], 25);
}

// A host read of the window that is still running when the clock read has
// waited its 25 ms for a free bus: the peripheral stays the host's slave
// (re-initialising it would forget the transfer and the master's START
// would collide with it), the read fails with "rtc-error" and keeps the
// software time, and the next read, with the bus free, reads the clock.
TEST_F(ClockReadTest, HostReadOutlastingTheWaitEndsWholeAndTheClockReadFailsCleanly) {
  ASSERT_TRUE(boardtest::WaitUntilHostBusFree(*board));
  const auto idBlock = board->host().writeRead(0x28, {0x00}, 128);
  ASSERT_TRUE(idBlock.ok());
  sim::CalendarTime t;
  ASSERT_TRUE(sim::CalendarTime::parse("2031-07-04 18:05:09", &t));
  board->rtc().setTime(t);
  Set({25, 9, 9, 9, 9, 9});
  terminal().clearReceived();

  // 600 bytes from offset 0, some 54 ms on the bus; the clock read begins
  // 5 ms into it.
  bool done = false;
  sim::HostProcessor::Result read;
  const auto whenDone = [&](const sim::HostProcessor::Result& r) {
    read = r;
    done = true;
  };
  board->host().startTransfer({{0x28, false, {0x00}}, {0x28, true, {}, 600}}, whenDone);
  board->runFor(5 * sim::kMilli);
  board->callOnChip([] { ReadSystemClock(); });
  ASSERT_TRUE(board->runUntil([&] { return done; }, 200 * sim::kMilli));
  ASSERT_TRUE(read.ok()) << read.status;
  ASSERT_EQ(read.data.size(), 600u);
  for (size_t i = 0; i < read.data.size(); ++i) {
    // The identification block, in each round of the window.
    if (i % 256 < 128) {
      ASSERT_EQ(read.data[i], idBlock.data[i % 256]) << "byte " << i;
    }
  }
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1));
  EXPECT_EQ(terminal().lines()[0].text, "rtc-error");
  EXPECT_EQ(TimeData[kTimeHour], 9) << "the software time stays";
  EXPECT_EQ(TimeData[kTimeMinute], 9);

  readClock();
  EXPECT_EQ(TimeData[kTimeHour], 18) << "the next read, the bus free, reads the clock";
  EXPECT_EQ(TimeData[kTimeMinute], 5);
  EXPECT_EQ(terminal().lines().size(), 1u);
  EXPECT_TRUE(board->host().writeRead(0x28, {0x80}, 1).ok());
}

TEST_F(ClockReadTest, LogEntryWithoutAClockUsesTheSoftwareTime) {
  uint8_t r = 9;
  board->callOnChip([&] { r = CheckLogEEPromEmpty(1); });
  ASSERT_EQ(r, 0u) << "the forced format of the store";
  board->rtc().setPresent(false);
  Set({25, 9, 9, 9, 9, 9});
  terminal().clearReceived();
  board->callOnChip([] { CreateLogEntry(36, 2); });
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1));
  EXPECT_EQ(terminal().lines()[0].text, "rtc-error");
  const auto e = storetest::EntryInSlot(board->eeprom().contents(), 0);
  EXPECT_EQ(e.code, 36);
  EXPECT_EQ(e.hour, 9);
  EXPECT_EQ(e.second, 9);
}

TEST(ClockBoot, ReadAtStartOnceMoreAfterStartThenAdvancedInSoftware) {
  boardtest::CheckedBoard board;
  board.rtc().setPulseEnabled(false);
  ASSERT_TRUE(storetest::RunUntilStarted(board));
  const uint64_t atStart = board.rtc().reads();
  EXPECT_EQ(atStart, 2u) << "the start-up read and the start entry's";
  board.runFor(2 * sim::kSecond);
  EXPECT_EQ(board.rtc().reads(), atStart + 1) << "once more at the first LED-off moment";
  // Without pulses the loop adds 2 s each time it lights the LED itself (every 1.5 s).
  const int s0 = TimeData[kTimeMinute] * 60 + TimeData[kTimeSecond];
  board.runFor(15 * sim::kSecond);
  const int s1 = TimeData[kTimeMinute] * 60 + TimeData[kTimeSecond];
  EXPECT_EQ(s1 - s0, 20);
  EXPECT_EQ(board.rtc().reads(), atStart + 1) << "and never again by the loop";
}

// I2C1's data line held low from before power-on (a hung part on the
// host's bus): no clock read can put a START on the bus, each waits out one
// 1000 ms time-out, and the start-up's two reads stay well within the
// independent watchdog's 6.5 s. The board starts on the software time.
TEST(ClockBoot, HostBusDataHeldLowThroughPowerOnStartsWithoutTheClock) {
  boardtest::CheckedBoard board;
  board.chip().i2c1().bus().setHeldLow(true);
  board.runFor(15 * sim::kSecond);
  EXPECT_EQ(board.restartCount(), 0) << "no watchdog restart";
  // The start-up's read and the start entry's, the banner, the read once
  // more after start: each read that fails says so.
  std::vector<std::string> lines;
  for (const auto& line : board.terminal().lines()) lines.push_back(line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"rtc-error", "rtc-error", "SwVer KV8462 V1.27", "rtc-error"}));
  board.terminal().clearReceived();
  const auto reply = serialtest::Exchange(board, "GetSwVer");
  ASSERT_FALSE(reply.empty()) << "the console answers";
  EXPECT_NE(reply[0].find("SwVer"), std::string::npos) << reply[0];
  EXPECT_EQ(board.restartCount(), 0);
}

}  // namespace
